#pragma once

#include "AcceptGate.h"
#include "UniqueFd.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/epoll.h>

class QObject;

namespace vexa::appstream {

// A socket of the container's socket folder whose clients send fixed-size
// records: the window-control, front-control and property sockets. One
// thread waits with epoll on the listening socket and on every client, and
// reads what a client sent without waiting for the rest, keeping each
// client's bytes until its record is whole. So a client that stops half-way
// through a record holds up nobody; it is dropped once the rest has not
// come within kRecordTimeoutMs. Each peer is taken through the socket's
// AcceptGate: the peer rule before a byte of it is read, and at most
// maxClients served at once, clients that hung up with nothing left unread
// giving their places first; after an accept error the gate reported, the
// listener rests for unixsocket::kAcceptBackoff.
//
// The owner says what a record does and what is logged, through its hooks,
// all called on the serving thread.
//
// A record the owner hands on to another thread (a queued signal to the
// main thread) waits there until that thread gets to it. Clients can send
// far faster than the main thread takes their records, so what waits is
// bounded: while kMaxWaiting records wait, no client is read. Their bytes
// stay in their sockets until the main thread catches up, so a client that
// sends too fast is slowed down and nothing it sent is lost.
class RecordServer
{
public:
    // How long the rest of a record may take once its first byte came.
    static constexpr std::chrono::milliseconds kRecordTimeout{2000};
    // Records handed on and not yet taken, past which no client is read;
    // reading goes on once half of them were taken.
    static constexpr size_t kMaxWaiting = 256;

    // Why a client went.
    enum class Loss {
        Left,     // it hung up (or its socket failed) between two records
        CutShort, // it hung up (or its socket failed) inside a record
        TimedOut, // the rest of its record did not come in time
        Dropped,  // the owner's record hook asked for it
    };

    struct Hooks
    {
        // A whole record of the client `fd`; false drops the client.
        std::function<bool(int fd, const uint8_t *record)> record;
        // The client `fd` is gone and its descriptor closed.
        std::function<void(int fd, Loss loss)> lost;
        // An accept failed with `error`: the gate's report (at most once a
        // second, `leftOut` failures untold since the last).
        vexa::AcceptGate::Report acceptFailed;
        // Before each accept, and after a client was accepted and admitted
        // (both optional).
        std::function<void()> accepting;
        std::function<void(int fd)> accepted;
    };

    // `socketName` is the socket's name in the folder, used in the peer
    // rule's line.
    RecordServer(std::string socketName, size_t recordSize, int maxClients, Hooks hooks);
    ~RecordServer();
    RecordServer(const RecordServer &) = delete;
    RecordServer &operator=(const RecordServer &) = delete;

    // Whether the epoll instance and its event array could be made; without
    // either nothing is served.
    bool hasEpoll() const { return m_epollFd.valid(); }
    bool hasEvents() const { return m_events != nullptr; }
    // Takes the listening socket (made non-blocking by the caller).
    void adopt(vexa::UniqueFd listener);
    size_t clientCount() const { return m_clients.size(); }

    // Serves on the calling thread until stop().
    void serve();
    // Makes serve() return soon, from any thread.
    void stop();

    // From a record hook, right after a queued signal of `taker` went out:
    // the record waits until the thread `taker` lives in gets past that
    // signal's call. The signal's receivers must live in that thread too.
    void handedOn(QObject *taker);

private:
    struct Client
    {
        std::vector<uint8_t> bytes; // the record so far
        size_t filled = 0;
        std::chrono::steady_clock::time_point deadline;
    };

    void handleEvent(const epoll_event &event);
    void acceptClient();
    void readClient(int fd, Client &client);
    void dropClient(int fd, Loss loss);
    void dropGoneClients();
    void dropLateClients();
    int waitMs() const;
    void pauseAccepting();
    void resumeAcceptingWhenDue();
    void taken();
    void holdReading();
    void resumeReadingWhenDue();
    bool watchClient(int fd);

    const std::string m_socketName;
    const size_t m_recordSize;
    const int m_maxClients;
    Hooks m_hooks;
    vexa::AcceptGate m_gate;

    std::map<int, Client> m_clients;
    vexa::UniqueFd m_listenFd;
    vexa::UniqueFd m_epollFd;
    vexa::UniqueFd m_wakeFd;
    std::unique_ptr<epoll_event[]> m_events;
    std::atomic<bool> m_stopping{false};

    // The listener is out of epoll until m_acceptResume after a failed
    // accept; only the serving thread uses these.
    bool m_acceptPaused = false;
    std::chrono::steady_clock::time_point m_acceptResume;

    // Records handed on and not taken yet, and whether the clients are out
    // of epoll for it (since m_heldSince); the thread that takes records
    // wakes the serving thread through m_wakeFd when reading may go on.
    std::atomic<size_t> m_waiting{0};
    std::atomic<bool> m_readingHeld{false};
    std::chrono::steady_clock::time_point m_heldSince;
};

} // namespace vexa::appstream
