#pragma once

#include "UniqueFd.h"

#include <QByteArray>
#include <QSet>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <sys/epoll.h>

namespace vexa::appstream {

// The window-control socket vexa_window_control: its listening socket, the
// one thread that waits on it and on every client with epoll, the clients
// served at once, and the pause after a failed accept. What a client sends
// is its owner's business: the server says when a client has something to
// read and when it is gone.
class WindowControlServer
{
public:
    // serve(fd) reads from a client that is readable; a negative answer drops
    // the client. hungUp(fd) follows every dropped client, once its
    // descriptor is closed.
    WindowControlServer(std::function<int(int fd)> serve, std::function<void(int fd)> hungUp);
    ~WindowControlServer();
    WindowControlServer(const WindowControlServer &) = delete;
    WindowControlServer &operator=(const WindowControlServer &) = delete;

    // Whether the epoll instance could be made; without it nothing is served.
    bool usable() const { return m_epollFd.valid(); }
    // The listening socket at path, or -1.
    int listen(const QByteArray &path);
    // Starts the thread; without a listening socket it ends at once.
    void start();
    // Wakes the thread and waits for it to end.
    void stop();

private:
    void run();
    void handleEvent(const epoll_event &event);
    void pauseAccepting(int error);
    int acceptPauseLeftMs() const;
    void resumeAcceptingWhenDue();
    void dropClient(int fd);

    std::function<int(int fd)> m_serve;
    std::function<void(int fd)> m_hungUp;
    QSet<int> m_clients;
    vexa::UniqueFd m_listenFd;
    vexa::UniqueFd m_epollFd;
    std::unique_ptr<epoll_event[]> m_events;
    std::thread m_thread;

    // Wakes the thread when the owner goes away.
    vexa::UniqueFd m_wakeFd;
    std::atomic<bool> m_stopping{false};

    // The listener is out of epoll until m_acceptResume after a failed
    // accept; only the thread uses these.
    bool m_acceptPaused = false;
    bool m_acceptFailing = false;
    std::chrono::steady_clock::time_point m_acceptResume;
};

} // namespace vexa::appstream
