#include "SocketListener.h"

#include "PeerRule.h"
#include "SysLog.h"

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
    : m_name(settings.path.substr(settings.path.rfind('/') + 1))
    , m_maxConnections(settings.maxConnections)
    , m_acceptor(context)
    , m_retryTimer(context)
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
        failed(error.value());
        return;
    }
    UniqueFd peer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Once the acceptor is closed its descriptor number may already
        // belong to someone else.
        if (m_closed)
            peer.reset(-ECANCELED);
        else
            peer = unixsocket::acceptPeer(m_acceptor.native_handle(), SOCK_NONBLOCK);
    }
    if (peer.error() == -ECANCELED) {
        cancelled();
        return;
    }
    if (!peer.valid()) {
        failed(-peer.error());
        return;
    }
    m_failures = 0;
    const std::shared_ptr<Socket> socket = admit(std::move(peer));
    accept();
    if (socket)
        m_accepted(socket);
}

// The peer rule and the cap, before a byte of the peer is read; a peer
// refused here is closed as its owner goes.
std::shared_ptr<SocketListener::Socket> SocketListener::admit(UniqueFd peer)
{
    if (!admitPeer(peer.get(), m_name, &m_throttle))
        return nullptr;
    if (*m_live >= m_maxConnections) {
        logRefusedOverCap(m_throttle, m_name, m_maxConnections);
        return nullptr;
    }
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

void SocketListener::failed(int error)
{
    // A peer that gave up before we accepted is no fault of ours, once; the
    // same again, or running out of descriptors, repeats until something
    // else changes, and trying again at once would only burn the thread.
    const bool atOnce = unixsocket::acceptErrorPasses(error) && m_failures == 0;
    ++m_failures;
    if (atOnce) {
        accept();
        return;
    }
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
