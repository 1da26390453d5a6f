/*
 * An epoll loop on its own thread that accepts window-control clients on a Unix listening socket
 * and hands each readable client to the serve callback. A negative result, a hang-up with nothing
 * left to read, or a failed guarded call drops the client and reports it through hungUp. listen()
 * must succeed before start(), because run() returns at once without a listener. stop() wakes the
 * loop through an eventfd and joins it. A failed accept takes the listener out of the poll set for
 * kAcceptBackoff, and the time left becomes epoll_wait's timeout.
 */
#include "WindowControlServer.h"

#include "AppstreamLogTexts.h"
#include "ControlSocket.h"
#include "GuardedCall.h"
#include "SysLog.h"
#include "UnixSocket.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexa::appstream {

namespace {

constexpr int kMaxEvents = 128;
// Answers to window-control clients give up after this long.
constexpr int kPeerTimeoutMs = 3000;
constexpr auto kPollBackoff = std::chrono::milliseconds(100);
// Window-control clients served at once; each holds a descriptor.
constexpr int kMaxClients = 64;

} // namespace

using vexa::UniqueFd;
namespace unixsocket = vexa::unixsocket;

// Setup failures are only logged here; run() checks the epoll fd and event buffer and returns at
// once if either is missing.
WindowControlServer::WindowControlServer(std::function<int(int fd)> serve, std::function<void(int fd)> hungUp)
    : m_serve(std::move(serve))
    , m_hungUp(std::move(hungUp))
{
    m_wakeFd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    m_epollFd.reset(epoll_create1(EPOLL_CLOEXEC));
    if (!m_epollFd.valid()) {
        vexa::SysLog::log(LOG_ERR, "VirtualDisplaySocketManager: Failed to create epoll fd.");
        return;
    }
    m_events.reset(new (std::nothrow) epoll_event[kMaxEvents]);
    if (!m_events)
        vexa::SysLog::log(LOG_ERR, "VirtualDisplaySocketManager: Failed to allocate epoll events.");
}

// stop() joins the thread first, so the loop no longer touches m_clients. The remaining clients
// are then closed without calling hungUp.
WindowControlServer::~WindowControlServer()
{
    stop();
    for (int fd : qAsConst(m_clients))
        UniqueFd(fd).reset();
}

void WindowControlServer::start()
{
    m_thread = std::thread(&WindowControlServer::run, this);
}

// The flag is set before the wake, so the loop sees it after it wakes.
void WindowControlServer::stop()
{
    m_stopping = true;
    if (m_wakeFd.valid()) {
        const uint64_t one = 1;
        ssize_t ignored = write(m_wakeFd.get(), &one, sizeof(one));
        (void)ignored;
    }
    if (m_thread.joinable())
        m_thread.join();
}

// Returns the listener's descriptor, or -1 with errno set from the failing step. Whatever is at
// the path is removed before binding, and mode 0777 lets any user connect.
int WindowControlServer::listen(const QByteArray &path)
{
    vexa::SysLog::log(LOG_DEBUG, "VirtualDisplaySocketManager: Initialize listen server.");
    UniqueFd fd(unixsocket::openSocket(SOCK_STREAM));
    if (!fd.valid()) {
        const int error = -fd.get();
        fprintf(stderr, "VirtualDisplaySocketManager: Failed to create listen socket\n");
        vexa::SysLog::log(LOG_ERR, "VirtualDisplaySocketManager: Failed to create listen socket (%s).", strerror(error));
        return -1;
    }
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0)
        vexa::SysLog::log(LOG_WARNING, "VirtualDisplaySocketManager: Failed to get file status flag for listen socket.");
    else if (fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0)
        vexa::SysLog::log(LOG_WARNING, "VirtualDisplaySocketManager: Failed to set file status flag for listen socket.");

    // A cut path would bind another file than the one clients look for: a
    // path that does not fit is refused.
    if (const int error = unixsocket::bindPath(fd.get(), path.constData(), unixsocket::Stale::RemoveAnything)) {
        fprintf(stderr, "VirtualDisplaySocketManager: Failed to bind listen socket.\n");
        vexa::SysLog::log(LOG_ERR, "VirtualDisplaySocketManager: Failed to bind listen socket (%s).", strerror(-error));
        errno = -error;
        return -1;
    }
    unixsocket::setMode(path.constData(), 0777);
    if (const int error = unixsocket::listenSocket(fd.get(), 64)) {
        fprintf(stderr, "VirtualDisplaySocketManager: Failed to listen.\n");
        vexa::SysLog::log(LOG_ERR, "VirtualDisplaySocketManager: Failed to listen (%s).", strerror(-error));
        errno = -error;
        return -1;
    }
    // The listener is kept only on success; on the earlier returns, the UniqueFd closes it.
    m_listenFd = std::move(fd);
    return m_listenFd.get();
}

void WindowControlServer::run()
{
    vexa::SysLog::log(LOG_DEBUG, "VirtualDisplaySocketManager: doRun().");
    if (!m_listenFd.valid() || !m_epollFd.valid() || !m_events)
        return;
    epoll_event listenEvent{};
    listenEvent.events = EPOLLIN;
    listenEvent.data.fd = m_listenFd.get();
    // Registered without EPOLLET, so events are level-triggered: a connection not yet accepted
    // reports again on the next wait.
    epoll_ctl(m_epollFd.get(), EPOLL_CTL_ADD, m_listenFd.get(), &listenEvent);

    if (m_wakeFd.valid()) {
        epoll_event wakeEvent{};
        wakeEvent.events = EPOLLIN;
        wakeEvent.data.fd = m_wakeFd.get();
        epoll_ctl(m_epollFd.get(), EPOLL_CTL_ADD, m_wakeFd.get(), &wakeEvent);
    }

    while (!m_stopping) {
        const int count = epoll_wait(m_epollFd.get(), m_events.get(), kMaxEvents, acceptPauseLeftMs());
        // This runs after every wake, timeouts included, so a pause that has ended is undone even
        // when no other event arrived.
        resumeAcceptingWhenDue();
        if (count <= 0) {
            if (count < 0 && errno != EINTR)
                std::this_thread::sleep_for(kPollBackoff);
            continue;
        }
        for (int i = 0; i < count && !m_stopping; ++i) {
            const epoll_event event = m_events[i];
            const int fd = event.data.fd;
            // The wake event ends the loop at once; the rest of the batch is left unhandled.
            if (fd == m_wakeFd.get())
                return;
            // A record that cannot be carried out drops its client; the
            // others are served on.
            if (!guardedCall("VirtualDisplaySocketManager: window-control event", [&] { handleEvent(event); })
                && m_clients.contains(fd))
                guardedCall("VirtualDisplaySocketManager: window-control client", [&] { dropClient(fd); });
        }
    }
}

void WindowControlServer::handleEvent(const epoll_event &event)
{
    const int fd = event.data.fd;
    const bool readable = event.events & EPOLLIN;
    if (fd != m_listenFd.get() && (event.events & (EPOLLERR | EPOLLHUP))) {
        // Records a client sent just before it hung up are still read; the
        // hang-up itself is seen once nothing is left to read.
        int pending = 0;
        // Example: EPOLLHUP with EPOLLIN and 36 bytes pending is served normally; with 0 bytes
        // pending the client is dropped.
        if (!readable || ioctl(fd, FIONREAD, &pending) != 0 || pending == 0) {
            vexa::SysLog::log(LOG_WARNING, appstream::logtext::kWindowControlClientTrouble);
            dropClient(fd);
            return;
        }
    }
    if (!readable)
        return;
    if (fd == m_listenFd.get()) {
        vexa::SysLog::log(LOG_DEBUG, appstream::logtext::kWindowControlClient);
        const int client = server_accept(m_listenFd.get());
        if (client < 0) {
            const int error = errno;
            // A peer that gave up before we took it is not our fault.
            if (!unixsocket::acceptErrorPasses(error))
                pauseAccepting(error);
            return;
        }
        // A successful accept ends a run of failures, so the next failure logs again.
        m_acceptFailing = false;
        // The 65th client is accepted and then closed at once, so its peer sees the connection
        // end.
        if (m_clients.size() >= kMaxClients) {
            vexa::SysLog::log(LOG_ERR, appstream::logtext::kTooManyWindowControlClients,
                   kMaxClients);
            UniqueFd(client).reset();
            return;
        }
        vexa::SysLog::log(LOG_DEBUG, "VirtualDisplaySocketManager: New client comes.");
        // Per kPeerTimeoutMs, answers to this client give up after 3 s.
        vexa::appstream::set_socket_timeouts(client, kPeerTimeoutMs, 0);
        epoll_event clientEvent{};
        clientEvent.events = EPOLLIN;
        clientEvent.data.fd = client;
        epoll_ctl(m_epollFd.get(), EPOLL_CTL_ADD, client, &clientEvent);
        m_clients.insert(client);
    } else if (m_clients.contains(fd)) {
        if (m_serve(fd) < 0)
            dropClient(fd);
    }
}

void WindowControlServer::pauseAccepting(int error)
{
    // One line for a run of failures, not ten a second.
    if (!m_acceptFailing)
        vexa::SysLog::log(LOG_ERR, "VirtualDisplaySocketManager: Failed to accept a client (%s).", strerror(error));
    m_acceptFailing = true;
    epoll_event paused{};
    paused.data.fd = m_listenFd.get();
    // An empty event mask keeps the listener registered but silences its EPOLLIN until
    // resumeAcceptingWhenDue restores it.
    epoll_ctl(m_epollFd.get(), EPOLL_CTL_MOD, m_listenFd.get(), &paused);
    // A failed accept (no descriptor left, most often) repeats at once on a
    // level-triggered listener: accepting pauses instead.
    m_acceptResume = std::chrono::steady_clock::now() + unixsocket::kAcceptBackoff;
    m_acceptPaused = true;
}

int WindowControlServer::acceptPauseLeftMs() const
{
    if (!m_acceptPaused)
        return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_acceptResume
                                                                            - std::chrono::steady_clock::now());
    // The +1 rounds the wait up so epoll_wait does not wake just before the resume time. Example:
    // 0.4 ms left truncates to 0 and returns 1; if the time has already passed, 0 is returned.
    return static_cast<int>(std::max<long long>(0, left.count() + 1));
}

void WindowControlServer::resumeAcceptingWhenDue()
{
    if (!m_acceptPaused || std::chrono::steady_clock::now() < m_acceptResume)
        return;
    epoll_event listening{};
    listening.events = EPOLLIN;
    listening.data.fd = m_listenFd.get();
    epoll_ctl(m_epollFd.get(), EPOLL_CTL_MOD, m_listenFd.get(), &listening);
    m_acceptPaused = false;
}

// The descriptor is deregistered, forgotten, closed, and only then reported to hungUp.
void WindowControlServer::dropClient(int fd)
{
    epoll_ctl(m_epollFd.get(), EPOLL_CTL_DEL, fd, nullptr);
    m_clients.remove(fd);
    UniqueFd(fd).reset();
    m_hungUp(fd);
}

} // namespace vexa::appstream
