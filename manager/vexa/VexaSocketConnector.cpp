#include "VexaSocketConnector.h"

#include "SysLog.h"
#include "VexaLoop.h"

#include "SocketListener.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <cstring>

namespace vexa::manager {

namespace {

constexpr int kBacklog = 4096;
// The container's side connects under other user ids, hence 0666.
constexpr mode_t kSocketMode = 0666;

[[noreturn]] void throwError(int minusErrno, const char *what)
{
    throw boost::system::system_error(boost::system::error_code(-minusErrno, boost::system::system_category()),
                                      what);
}

// What a pending accept does with its outcome. It holds the worker only
// weakly and nothing of the connector: an accept that ends after the
// connector has gone touches neither.
void takeOver(const std::weak_ptr<BaseConnectionWorker<VexaSocketConnector::Protocol>> &worker,
              const std::shared_ptr<VexaSocketConnector::Socket> &socket, const boost::system::error_code &error)
{
    if (error == boost::asio::error::operation_aborted) {
        SysLog::log(LOG_ERR, "socket_connector: on_response_client_connection error value is "
                             "boost::asio::error::operation_aborted.");
        return;
    }
    if (error)
        return;
    if (const auto taker = worker.lock())
        taker->add_connection_and_read_data(socket);
}

} // namespace

VexaSocketConnector::VexaSocketConnector(const std::string &path, const std::shared_ptr<VexaLoop> &loop,
                                         const std::shared_ptr<Worker> &worker)
    : m_path(path)
    , m_loop(loop)
    , m_worker(worker)
{
    SocketListener::Failure failure;
    m_listener = SocketListener::open(loop->boostService(),
                                      {path, unixsocket::Stale::RemoveUnusedSocket, kSocketMode, kBacklog}, &failure);
    // The one stale-socket rule of "vexa_desktop": a socket no live socket
    // is bound to (one a manager that has ended left) goes; a live one stays
    // and the publish fails with "bind" (address in use), since no manager
    // of ours can hold it while we hold the manager's lock.
    if (!m_listener) {
        // A stale socket that cannot be removed ends the start here.
        if (failure.step == nofollow::ListenStep::Stale && failure.error != -EADDRINUSE) {
            SysLog::log(LOG_ERR, "socket_connector: remove_unix_domain_socket_file failed, BOOST_THROW_EXCEPTION: %s.",
                        std::strerror(-failure.error));
            throwError(failure.error, "Failed removing stale socket file");
        }
        throwError(failure.error, nofollow::listenStepName(failure.step));
    }
    accept_socket_client();
}

VexaSocketConnector::~VexaSocketConnector()
{
    m_listener->close();
}

void VexaSocketConnector::accept_socket_client()
{
    const std::weak_ptr<Worker> worker = m_worker;
    m_listener->start([worker](const std::shared_ptr<Socket> &socket) { takeOver(worker, socket, {}); },
                      [worker] { takeOver(worker, nullptr, boost::asio::error::operation_aborted); });
}

} // namespace vexa::manager
