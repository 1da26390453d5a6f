#pragma once

#include "AcceptGate.h"
#include "NoFollow.h"
#include "UnixSocket.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vexa {

// How many connections one listening socket keeps open at once. The
// container's side holds one or two on each socket (a reader per input
// device, a reporter or two on the event socket) and reconnects one at a
// time; a peer that opens more only takes the program's descriptors, which
// its other work needs (400 connections once took all of the manager's).
constexpr std::size_t kMaxConnectionsPerSocket = 64;

// The listening side of an event runtime's socket in the container's socket
// folder: it publishes the socket through the folder's walk
// (nofollow::listenSocket: the caller's stale-file rule, the mode set once
// it listens), accepts on the runtime's io threads through the socket's
// AcceptGate and hands over each connection the gate admits: only a peer
// the peer rule admits, so another account's connection never reaches the
// owner and never displaces a connection the owner has; only while fewer
// than maxConnections of its connections are alive (no connection of an
// asynchronous reader holds its place after its peer hung up: its read
// ends it); an accept error the gate reports is followed by a pause on a
// timer. What the owner's hand-over throws reaches the io thread's edge;
// the next accept is armed before it, so accepting goes on.
class SocketListener : public std::enable_shared_from_this<SocketListener>
{
public:
    using Protocol = boost::asio::local::stream_protocol;
    using Socket = Protocol::socket;
    // Takes over one admitted connection, on an io thread.
    using Accepted = std::function<void(const std::shared_ptr<Socket> &socket)>;
    // Told once when the listener is closed while it waits for a peer.
    using Cancelled = std::function<void()>;

    struct Settings
    {
        // The socket's path; its folder is reached by the walk.
        std::string path;
        unixsocket::Stale stale = unixsocket::Stale::RemoveUnusedSocket;
        mode_t mode = 0666;
        int backlog = 4096;
        std::size_t maxConnections = kMaxConnectionsPerSocket;
    };

    // What failed when open() gave nothing: the step and its minus errno.
    struct Failure
    {
        nofollow::ListenStep step = nofollow::ListenStep::Folder;
        int error = 0;
    };

    // Publishes the socket and listens on `context`; nothing is accepted
    // before start(). nullptr, with `*failure` filled, when a step failed.
    static std::shared_ptr<SocketListener> open(boost::asio::io_context &context, const Settings &settings,
                                                Failure *failure);

    ~SocketListener();

    SocketListener(const SocketListener &) = delete;
    SocketListener &operator=(const SocketListener &) = delete;

    // Arms the first accept; later calls do nothing.
    void start(Accepted accepted, Cancelled cancelled = {});
    // Closes the listening socket: a pending accept ends (Cancelled is
    // told), and nothing more is accepted. The socket file stays.
    void close();

private:
    SocketListener(boost::asio::io_context &context, const Settings &settings);

    void accept();
    void onReadable(const boost::system::error_code &error);
    void pause();
    void cancelled();
    std::shared_ptr<Socket> wrap(UniqueFd peer);

    std::size_t m_maxConnections;
    Protocol::acceptor m_acceptor;
    boost::asio::steady_timer m_retryTimer;
    Accepted m_accepted;
    Cancelled m_cancelled;
    AcceptGate m_gate;
    // Shared with each connection's socket, which counts itself out when
    // it goes, also after the listener has gone.
    std::shared_ptr<std::atomic<std::size_t>> m_live;
    // Guards the acceptor, the timer and the flags against close(), which
    // runs on the owner's thread while accepts run on the io threads.
    std::mutex m_mutex;
    bool m_started = false;
    bool m_closed = false;
    std::atomic<bool> m_cancelTold{false};
};

} // namespace vexa
