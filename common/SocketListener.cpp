#include "SocketListener.h"

#include <boost/asio/error.hpp>

#include <cerrno>
#include <sys/socket.h>

namespace vexa {

std::shared_ptr<SocketListener> SocketListener::open(boost::asio::io_context &context, const Settings &settings,
                                                     Failure *failure)
{
    Failure ignored;
    Failure &why = failure ? *failure : ignored;
    // The whole path must fit an address too: the container's side connects
    // by it.
    sockaddr_un address;
    socklen_t length = 0;
    if (const int error = unixsocket::makeAddress(settings.path.c_str(), &address, &length)) {
        why = {nofollow::ListenStep::Address, error};
        return nullptr;
    }
    const size_t slash = settings.path.rfind('/');
    const std::string folderPath = slash == std::string::npos ? "." : settings.path.substr(0, slash);
    UniqueFd folder(nofollow::openSocketFolder(folderPath.empty() ? "/" : folderPath));
    if (!folder.valid()) {
        why = {nofollow::ListenStep::Folder, folder.error()};
        return nullptr;
    }
    UniqueFd fd = nofollow::listenSocket(folder.get(), settings.path.substr(slash + 1), settings.stale,
                                         settings.mode, settings.backlog, &why.step);
    if (!fd.valid()) {
        why.error = fd.error();
        return nullptr;
    }

    std::shared_ptr<SocketListener> listener(new SocketListener(context, settings));
    boost::system::error_code error;
    listener->m_acceptor.assign(Protocol(), fd.get(), error);
    if (!error)
        fd.release();
    if (!error)
        listener->m_acceptor.non_blocking(true, error);
    if (error) {
        why = {nofollow::ListenStep::Open, -error.value()};
        return nullptr;
    }
    return listener;
}

SocketListener::SocketListener(boost::asio::io_context &context, const Settings &settings)
    : m_maxConnections(settings.maxConnections)
    , m_acceptor(context)
    , m_retryTimer(context)
    // The socket's name in its folder, as the gate's lines name it.
    , m_gate(settings.path.substr(settings.path.rfind('/') + 1))
    , m_live(std::make_shared<std::atomic<std::size_t>>(0))
{
}

SocketListener::~SocketListener()
{
    close();
}

void SocketListener::start(Accepted accepted, Cancelled cancelled)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_started)
            return;
        m_started = true;
        m_accepted = std::move(accepted);
        m_cancelled = std::move(cancelled);
    }
    accept();
}

void SocketListener::close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
    m_retryTimer.cancel(ignored);
}

void SocketListener::accept()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_closed) {
            // Waiting for readiness and accepting ourselves lets each new
            // descriptor be close-on-exec from its first moment, which
            // asio's own accept does not do.
            m_acceptor.async_wait(Protocol::acceptor::wait_read,
                                  [self = shared_from_this()](const boost::system::error_code &error) {
                                      self->onReadable(error);
                                  });
            return;
        }
    }
    cancelled();
}

void SocketListener::onReadable(const boost::system::error_code &error)
{
    if (error == boost::asio::error::operation_aborted) {
        cancelled();
        return;
    }
    if (error) {
        if (m_gate.failed(error.value()) == AcceptGate::Outcome::Failed)
            pause();
        else
            accept();
        return;
    }
    UniqueFd accepted;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Once the acceptor is closed its descriptor number may already
        // belong to someone else.
        if (m_closed)
            accepted.reset(-ECANCELED);
        else
            accepted = unixsocket::acceptPeer(m_acceptor.native_handle(), SOCK_NONBLOCK);
    }
    if (accepted.error() == -ECANCELED) {
        cancelled();
        return;
    }
    UniqueFd peer;
    const AcceptGate::Outcome outcome = m_gate.take(std::move(accepted), &peer,
                                                    {m_maxConnections, [this] { return m_live->load(); }, {}});
    if (outcome == AcceptGate::Outcome::Failed) {
        pause();
        return;
    }
    const std::shared_ptr<Socket> socket = outcome == AcceptGate::Outcome::Admitted ? wrap(std::move(peer)) : nullptr;
    accept();
    if (socket)
        m_accepted(socket);
}

// A peer the gate admitted, as a socket of the io threads' context that
// counts itself out of the live connections when it goes.
std::shared_ptr<SocketListener::Socket> SocketListener::wrap(UniqueFd peer)
{
    const std::shared_ptr<std::atomic<std::size_t>> live = m_live;
    ++*live;
    std::shared_ptr<Socket> socket(new Socket(m_acceptor.get_executor()), [live](Socket *gone) {
        delete gone;
        --*live;
    });
    boost::system::error_code error;
    socket->assign(Protocol(), peer.get(), error);
    if (error)
        return nullptr;
    peer.release();
    return socket;
}

// After an accept error the gate reported: the next try waits, since trying
// again at once would only fail again and burn the thread.
void SocketListener::pause()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_closed) {
            m_retryTimer.expires_after(unixsocket::kAcceptBackoff);
            m_retryTimer.async_wait([self = shared_from_this()](const boost::system::error_code &waited) {
                if (waited == boost::asio::error::operation_aborted)
                    self->cancelled();
                else
                    self->accept();
            });
            return;
        }
    }
    cancelled();
}

void SocketListener::cancelled()
{
    if (!m_cancelTold.exchange(true) && m_cancelled)
        m_cancelled();
}

} // namespace vexa
