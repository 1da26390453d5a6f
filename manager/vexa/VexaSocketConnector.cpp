#include "VexaSocketConnector.h"

#include "ManagerLogTexts.h"
#include "SysLog.h"
#include "VexaLoop.h"

#include "UniqueFd.h"
#include "UnixSocket.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vexa::manager {

namespace {

constexpr int kBacklog = 4096;
constexpr mode_t kSocketMode = 0666;
// An accept error that repeats (EMFILE, ENFILE, ENOBUFS, a listener that
// stays readable without a connection) repeats at once until something
// else changes; trying again at once only burns the loop's thread.
constexpr std::chrono::milliseconds kRetryDelay = unixsocket::kAcceptBackoff;

boost::system::error_code errorOf(int minusErrno)
{
    return boost::system::error_code(-minusErrno, boost::system::system_category());
}

[[noreturn]] void throwError(const boost::system::error_code &error, const char *what)
{
    throw boost::system::system_error(error, what);
}

// A socket file that no live socket is bound to is left over from a manager
// that has ended; it would make bind fail. A live one is left alone, so the
// bind after this fails and says the path is in use. lstat: a link is not
// our socket and is never followed.
void remove_unix_domain_socket_file(const std::string &path)
{
    const int removed = unixsocket::removeStale(path.c_str(), unixsocket::Stale::RemoveUnusedSocket);
    if (removed == 0)
        return;
    const boost::system::error_code error = errorOf(removed);
    SysLog::log(LOG_ERR, "socket_connector: remove_unix_domain_socket_file failed, BOOST_THROW_EXCEPTION: %s.",
                std::strerror(error.value()));
    throwError(error, "Failed removing stale socket file");
}

// The container's side connects under other user ids, hence 0666. The mode
// is set on the socket file we just bound, reached without following a link
// that could have been planted in its place.
void publishSocketFile(const std::string &path)
{
    const int result = unixsocket::setMode(path.c_str(), kSocketMode);
    if (result != 0 && result != -ENOENT)
        SysLog::log(LOG_ERR, "socket_connector: can't set the mode of %s: %s.", path.c_str(), std::strerror(-result));
}

} // namespace

class VexaSocketConnector::Listener : public std::enable_shared_from_this<Listener>
{
public:
    Listener(boost::asio::io_context &context, const std::weak_ptr<Worker> &worker)
        : m_acceptor(context)
        , m_retryTimer(context)
        , m_worker(worker)
    {
    }

    Protocol::acceptor &acceptor() { return m_acceptor; }

    void accept()
    {
        auto socket = std::make_shared<Socket>(m_acceptor.get_executor());
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_closed) {
                // Waiting for readiness and accepting ourselves lets the new
                // descriptor be close-on-exec from its first moment, which
                // asio's own accept does not do.
                m_acceptor.async_wait(Protocol::acceptor::wait_read,
                                      [self = shared_from_this(), socket](const boost::system::error_code &error) {
                                          self->onReadable(socket, error);
                                      });
                return;
            }
        }
        onConnection(socket, boost::asio::error::operation_aborted);
    }

    void onConnection(const std::shared_ptr<Socket> &socket, const boost::system::error_code &error)
    {
        if (error == boost::asio::error::operation_aborted) {
            boost::system::error_code closeError;
            socket->close(closeError);
            if (closeError)
                throwError(closeError, "close");
            SysLog::log(LOG_ERR, vexa::manager::logtext::kAcceptCancelled);
            return;
        }
        if (error) {
            // Dropped without a log line: a storm of them would flood it.
            if (++m_failedAccepts > 1)
                retryLater();
            else
                accept();
            return;
        }
        m_failedAccepts = 0;
        if (std::shared_ptr<Worker> worker = m_worker.lock()) {
            try {
                worker->add_connection_and_read_data(socket);
            } catch (const std::exception &e) {
                dropConnection(socket, e.what());
            } catch (...) {
                dropConnection(socket, "unknown exception");
            }
        }
        accept();
    }

    void close()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
        try {
            m_retryTimer.cancel();
        } catch (const boost::system::system_error &) {
        }
    }

private:
    void onReadable(const std::shared_ptr<Socket> &socket, const boost::system::error_code &error)
    {
        if (error) {
            onConnection(socket, error);
            return;
        }
        UniqueFd accepted;
        boost::system::error_code acceptError;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The descriptor number may already belong to someone else once
            // the acceptor is closed.
            if (m_closed)
                acceptError = boost::asio::error::operation_aborted;
            else if (!(accepted = unixsocket::acceptPeer(m_acceptor.native_handle(), SOCK_NONBLOCK)).valid())
                acceptError = errorOf(accepted.error());
        }
        // EAGAIN takes the error path too: only one accept is armed at a
        // time, so readiness without a connection that repeats is a listener
        // in trouble, and it backs off like any other error.
        if (!acceptError) {
            socket->assign(Protocol(), accepted.get(), acceptError);
            if (!acceptError)
                accepted.release();
        }
        onConnection(socket, acceptError);
    }

    void retryLater()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_retryTimer.expires_after(kRetryDelay);
        m_retryTimer.async_wait([self = shared_from_this()](const boost::system::error_code &error) {
            if (error == boost::asio::error::operation_aborted)
                self->onConnection(std::make_shared<Socket>(self->m_acceptor.get_executor()), error);
            else
                self->accept();
        });
    }

    void dropConnection(const std::shared_ptr<Socket> &socket, const char *why)
    {
        SysLog::log(LOG_ERR, vexa::manager::logtext::kConnectionSetupFailed, why);
        boost::system::error_code ignored;
        socket->close(ignored);
    }

    Protocol::acceptor m_acceptor;
    boost::asio::steady_timer m_retryTimer;
    std::weak_ptr<Worker> m_worker;
    // Guards the acceptor and the timer against the connector's destructor,
    // which runs on the owner's thread while handlers run on the loop's.
    std::mutex m_mutex;
    bool m_closed = false;
    // Consecutive failed accepts; only the accept chain touches it, and
    // only one accept is armed at a time.
    unsigned m_failedAccepts = 0;
};

VexaSocketConnector::VexaSocketConnector(const std::string &path, const std::shared_ptr<VexaLoop> &loop,
                                         const std::shared_ptr<Worker> &worker)
{
    remove_unix_domain_socket_file(path);

    m_path = path;
    m_loop = loop;
    m_worker = worker;
    m_listener = std::make_shared<Listener>(loop->boostService(), worker);

    sockaddr_un address;
    socklen_t length = 0;
    if (const int error = unixsocket::makeAddress(path.c_str(), &address, &length))
        throwError(errorOf(error), "endpoint");
    Protocol::endpoint endpoint;
    std::memcpy(endpoint.data(), &address, length);
    endpoint.resize(length);
    Protocol::acceptor &acceptor = m_listener->acceptor();
    UniqueFd fd(unixsocket::openSocket(SOCK_STREAM | SOCK_NONBLOCK));
    if (!fd.valid())
        throwError(errorOf(fd.get()), "open");
    boost::system::error_code error;
    acceptor.assign(Protocol(), fd.get(), error);
    if (error)
        throwError(error, "open");
    fd.release();
    acceptor.set_option(Protocol::acceptor::reuse_address(true), error);
    if (error)
        throwError(error, "set_option");
    acceptor.bind(endpoint, error);
    if (error)
        throwError(error, "bind");
    acceptor.listen(kBacklog, error);
    if (error)
        throwError(error, "listen");

    publishSocketFile(path);
    accept_socket_client();
}

VexaSocketConnector::~VexaSocketConnector()
{
    m_listener->close();
}

void VexaSocketConnector::accept_socket_client()
{
    m_listener->accept();
}

void VexaSocketConnector::on_response_client_connection(const std::shared_ptr<Socket> &socket,
                                                        const boost::system::error_code &error)
{
    m_listener->onConnection(socket, error);
}

} // namespace vexa::manager
