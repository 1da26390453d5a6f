#pragma once

#include "LogThrottle.h"
#include "UniqueFd.h"

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

namespace vexa {

// What an AcceptGate asks of the table of clients a server keeps.
struct AcceptClients
{
    // How many it serves at most; 0 for no cap.
    std::size_t max = 0;
    // How many it serves now.
    std::function<std::size_t()> live;
    // Drops those that hung up (optional).
    std::function<void()> dropHungUp;
};

// The one way a listening socket the container reaches takes its peers.
// Every server of the programs (the event runtime's listener, the record
// server, the camera, the audio and the sensor and GPS bridges) calls it
// for each accept, whatever waits on the socket for it (asio, epoll, poll
// or a blocking thread), so these rules hold at every door alike:
//
// - The peer rule (admitPeer): another account's peer is closed before a
//   byte of it is read.
// - The cap on live clients: the caller's own table of them is asked. At
//   the cap the clients that hung up are dropped first (the table's own
//   way); if it is still full the new peer is closed unread with
//   logRefusedOverCap's line.
// - An accept error that is not the listener's fault (a peer that gave up
//   before it was taken, an interrupted call, nothing waiting) passes at
//   once. Any other error (out of descriptors or memory, a listener in
//   trouble) is reported, at most once a second, then the caller pauses
//   unixsocket::kAcceptBackoff before the next accept, its own way. No
//   accept error ends a service.
//
// One gate per listening socket: its throttle thins out all the lines the
// socket's peers can make it write. Used by one accepting thread at a time.
class AcceptGate
{
public:
    // The caller's table of the clients it serves.
    using Clients = AcceptClients;

    // Says that an accept failed with `error` (errno). Called at most once a
    // second; `leftOut` failures were not told since the last call, and a
    // line the report writes to the log ends in LogThrottle's count of
    // them (LogThrottle::write).
    using Report = std::function<void(int error, unsigned leftOut)>;

    enum class Outcome {
        Admitted, // the peer is the caller's
        Refused,  // the peer rule or the cap closed it; accept again
        Passed,   // an error that is not the listener's fault; accept again
        Empty,    // nothing waits (a non-blocking listener); wait for one
                  // (the second time in a row it is Failed)
        Failed,   // reported; pause kAcceptBackoff, then accept again
    };

    // `socketName` is the socket's name in its folder, as the lines name
    // it. Without a report, a failed accept is logged as "Failed to accept
    // a connection on <name>: <error>" (LOG_ERR).
    explicit AcceptGate(std::string socketName, Report report = {});
    // Replaces the report, before the accepting begins.
    void setReport(Report report) { m_report = std::move(report); }

    AcceptGate(const AcceptGate &) = delete;
    AcceptGate &operator=(const AcceptGate &) = delete;

    // One accept on `listener`, close-on-exec with `flags` (SOCK_NONBLOCK)
    // for the new peer; `*peer` holds it when Admitted.
    Outcome accept(int listener, int flags, UniqueFd *peer, const Clients &clients = {});
    // The same for an accept the caller made itself (unixsocket::acceptPeer,
    // where the listener is reached under the caller's lock): `accepted` is
    // what it gave, the peer or the minus errno.
    Outcome take(UniqueFd accepted, UniqueFd *peer, const Clients &clients = {});

    // The next peer at `listener` (waiting for one, also when the listener
    // does not block), through the gate: the peer when it was admitted;
    // -ECONNREFUSED when it was refused; after an accept that failed and was
    // reported, and the pause that follows it, that error. So a blocking
    // server calls it in a loop and looks at its own state between tries.
    UniqueFd acceptNext(int listener, int flags, const Clients &clients = {});

    // An error found while waiting on the listener (a failed poll, an error
    // the event loop reports): Passed or Failed, as an accept's.
    Outcome failed(int error);

private:
    // Reports `error` (at most once a second): Failed.
    Outcome fail(int error);

    const std::string m_socketName;
    Report m_report;
    LogThrottle m_throttle;
    // The last error that failed an accept.
    int m_lastError = 0;
    // Accepts in a row that found nothing waiting.
    unsigned m_emptyInARow = 0;
};

} // namespace vexa
