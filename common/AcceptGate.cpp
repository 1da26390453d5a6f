#include "AcceptGate.h"

#include "PeerRule.h"
#include "SysLog.h"
#include "UnixSocket.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <thread>
#include <utility>

namespace vexa {

namespace {

// The throttle's cause for a failed accept; the peer rule's and the cap's
// lines have causes of their own.
constexpr char kAcceptFailedCause[] = "accept failed";

} // namespace

AcceptGate::AcceptGate(std::string socketName, Report report)
    : m_socketName(std::move(socketName))
    , m_report(std::move(report))
{
}

AcceptGate::Outcome AcceptGate::accept(int listener, int flags, UniqueFd *peer, const Clients &clients)
{
    return take(unixsocket::acceptPeer(listener, flags), peer, clients);
}

AcceptGate::Outcome AcceptGate::take(UniqueFd accepted, UniqueFd *peer, const Clients &clients)
{
    if (!accepted.valid()) {
        const int error = -accepted.error();
        // Nothing waits, once. A listener that its wait keeps calling ready
        // while nothing waits (one that was shut down) is in trouble, and
        // would be tried again at once for good.
        if (error == EAGAIN || error == EWOULDBLOCK)
            return m_emptyInARow++ == 0 ? Outcome::Empty : fail(error);
        return failed(error);
    }
    m_emptyInARow = 0;
    if (!admitPeer(accepted.get(), m_socketName, &m_throttle))
        return Outcome::Refused;
    if (clients.max != 0 && clients.live) {
        // Clients that hung up hold places they no longer use: in a flood
        // of connect-and-close the listener may come up before their
        // hang-ups are seen.
        if (clients.live() >= clients.max && clients.dropHungUp)
            clients.dropHungUp();
        const std::size_t live = clients.live();
        if (live >= clients.max) {
            logRefusedOverCap(m_throttle, m_socketName, live);
            return Outcome::Refused;
        }
    }
    *peer = std::move(accepted);
    return Outcome::Admitted;
}

UniqueFd AcceptGate::acceptNext(int listener, int flags, const Clients &clients)
{
    for (;;) {
        UniqueFd peer;
        Outcome outcome = accept(listener, flags, &peer, clients);
        if (outcome == Outcome::Empty) {
            pollfd entry{listener, POLLIN, 0};
            if (::poll(&entry, 1, -1) >= 0)
                continue;
            outcome = failed(errno);
        }
        switch (outcome) {
        case Outcome::Admitted:
            return peer;
        case Outcome::Failed:
            std::this_thread::sleep_for(unixsocket::kAcceptBackoff);
            return UniqueFd(m_lastError ? -m_lastError : -EIO);
        case Outcome::Refused:
            return UniqueFd(-ECONNREFUSED);
        case Outcome::Passed:
        case Outcome::Empty:
            break;
        }
    }
}

AcceptGate::Outcome AcceptGate::failed(int error)
{
    return unixsocket::acceptErrorPasses(error) ? Outcome::Passed : fail(error);
}

AcceptGate::Outcome AcceptGate::fail(int error)
{
    m_lastError = error;
    unsigned leftOut = 0;
    if (m_throttle.admit(kAcceptFailedCause, &leftOut)) {
        if (m_report)
            m_report(error, leftOut);
        else
            LogThrottle::write(LOG_ERR, leftOut, "Failed to accept a connection on %s: %s", m_socketName.c_str(),
                               std::strerror(error));
    }
    return Outcome::Failed;
}

} // namespace vexa
