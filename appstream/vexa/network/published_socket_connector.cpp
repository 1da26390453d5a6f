#include "vexa/network/published_socket_connector.h"

#include "vexa/logger.h"
#include "vexa/network/socket_helper.h"
#include "vexa/runtime.h"

#include "UniqueFd.h"
#include "UnixSocket.h"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace vexa::appstream {
namespace network {

struct PublishedSocketConnector::Acceptor {
    Acceptor(boost::asio::io_context& service, std::shared_ptr<ConnectionCreator<Protocol>> creator)
        : acceptor(service), retry_timer(service), creator(std::move(creator))
    {
    }

    std::mutex mutex;
    bool closed = false;
    Protocol::acceptor acceptor;
    boost::asio::steady_timer retry_timer;
    std::shared_ptr<ConnectionCreator<Protocol>> creator;
};

namespace {

constexpr int backlog = 4096;

[[noreturn]] void throw_error(int minus_errno, const char* operation)
{
    throw boost::system::system_error(boost::system::error_code(-minus_errno, boost::system::system_category()),
                                      operation);
}

} // namespace

PublishedSocketConnector::PublishedSocketConnector(const std::string& path, std::shared_ptr<Runtime> const& runtime,
                                                   std::shared_ptr<ConnectionCreator<Protocol>> const& connection_creator)
    : socket_path_(remove_socket_if_stale(path)),
      runtime_(runtime),
      connection_creator_(connection_creator),
      acceptor_(std::make_shared<Acceptor>(runtime->service(), connection_creator))
{
    if (socket_path_.size() > unixsocket::kMaxPathLength)
        throw boost::system::system_error(
            boost::system::error_code(ENAMETOOLONG, boost::system::system_category()));
    sockaddr_un address;
    socklen_t length = 0;
    Protocol::endpoint endpoint;
    if (const int error = unixsocket::makeAddress(socket_path_.c_str(), &address, &length))
        throw_error(error, "bind");
    std::memcpy(endpoint.data(), &address, length);
    endpoint.resize(length);

    // Opened close-on-exec from the start; asio's own open leaves a window.
    UniqueFd fd(unixsocket::openSocket(SOCK_STREAM));
    if (!fd.valid())
        throw_error(fd.get(), "open");
    boost::system::error_code ec;
    acceptor_->acceptor.assign(Protocol(), fd.get(), ec);
    if (ec)
        throw boost::system::system_error(ec, "open");
    fd.release();

    acceptor_->acceptor.set_option(Protocol::acceptor::reuse_address(true));
    acceptor_->acceptor.bind(endpoint);

    // The container's side runs under other user ids. The mode goes on before
    // listen, so nobody connects to a socket that is not yet published, and
    // never through a link planted at the path: only a socket file of our
    // own is changed.
    const int mode_set = unixsocket::setMode(socket_path_.c_str(), 0666);
    if (mode_set != 0 && mode_set != -ENOENT && mode_set != -ENOTSOCK)
        Logger::instance()->error(VEXA_LOCATION, "chmod %s failed: %s", socket_path_, std::strerror(-mode_set));

    acceptor_->acceptor.listen(backlog);
    start_accept(acceptor_);
}

PublishedSocketConnector::~PublishedSocketConnector()
{
    std::lock_guard<std::mutex> lock(acceptor_->mutex);
    acceptor_->closed = true;
    boost::system::error_code ignored;
    acceptor_->acceptor.close(ignored);
    acceptor_->retry_timer.cancel(ignored);
}

void PublishedSocketConnector::start_accept(std::shared_ptr<Acceptor> const& acceptor)
{
    std::lock_guard<std::mutex> lock(acceptor->mutex);
    if (acceptor->closed)
        return;
    // Waiting for readiness and accepting with accept4 ourselves keeps every
    // accepted descriptor close-on-exec from its first moment.
    acceptor->acceptor.async_wait(Protocol::acceptor::wait_read,
                                  [acceptor](const boost::system::error_code& error) {
                                      on_new_connection(acceptor, error);
                                  });
}

void PublishedSocketConnector::retry_later(std::shared_ptr<Acceptor> const& acceptor)
{
    std::lock_guard<std::mutex> lock(acceptor->mutex);
    if (acceptor->closed)
        return;
    acceptor->retry_timer.expires_after(unixsocket::kAcceptBackoff);
    acceptor->retry_timer.async_wait([acceptor](const boost::system::error_code& error) {
        if (error != boost::asio::error::operation_aborted)
            start_accept(acceptor);
    });
}

void PublishedSocketConnector::on_new_connection(std::shared_ptr<Acceptor> const& acceptor,
                                                 const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted)
        return;
    if (error) {
        retry_later(acceptor);
        return;
    }

    UniqueFd fd;
    {
        std::lock_guard<std::mutex> lock(acceptor->mutex);
        if (acceptor->closed)
            return;
        fd = unixsocket::acceptPeer(acceptor->acceptor.native_handle());
    }
    if (!fd.valid()) {
        // A peer that gave up before we accepted is no fault of ours; running
        // out of descriptors is, and repeats: back off.
        if (unixsocket::acceptErrorPasses(-fd.get()))
            start_accept(acceptor);
        else
            retry_later(acceptor);
        return;
    }

    auto socket = std::make_shared<Protocol::socket>(acceptor->acceptor.get_executor());
    boost::system::error_code assign_error;
    socket->assign(Protocol(), fd.get(), assign_error);
    if (assign_error) {
        fd.reset();
        retry_later(acceptor);
        return;
    }
    fd.release();
    // Accepting goes on even when the creator throws.
    start_accept(acceptor);
    acceptor->creator->create_connection_for(socket);
}

} // namespace network
} // namespace vexa::appstream
