/*
 * Publishes a Unix stream socket at a path and hands every accepted connection to a
 * ConnectionCreator. The constructor opens the listener, removing an unused stale socket file, and
 * starts accepting at once. Any opening failure becomes an exception; a path still in use is
 * logged first. Each accepted socket goes straight to the creator captured at start.
 */
#include "vexa/network/published_socket_connector.h"

#include "SysLog.h"
#include "vexa/runtime.h"

#include "SocketListener.h"

#include <boost/exception/all.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <stdexcept>

namespace vexa::appstream {
namespace network {

namespace {

// How many pending connections the kernel may queue before accept; the kernel may cap it lower.
constexpr int backlog = 4096;

} // namespace

PublishedSocketConnector::PublishedSocketConnector(const std::string& path, std::shared_ptr<Runtime> const& runtime,
                                                   std::shared_ptr<ConnectionCreator<Protocol>> const& connection_creator)
    : socket_path_(path), runtime_(runtime), connection_creator_(connection_creator)
{
    // The container's side runs under other user ids, hence 0666.
    SocketListener::Failure failure;
    listener_ = SocketListener::open(runtime->service(), {path, unixsocket::Stale::RemoveUnusedSocket, 0666, backlog},
                                     &failure);
    if (!listener_) {
        // A socket still live at the path is logged here, and the system_error below is thrown as
        // well, carrying EADDRINUSE.
        if (failure.step == nofollow::ListenStep::Stale && failure.error == -EADDRINUSE) {
            SysLog::log(LOG_ERR, "SocketHelper: Socket address has already been used: %s.", path.c_str());
        } else if (failure.step == nofollow::ListenStep::Stale) {
            // Any other failure of the stale step throws a runtime_error with errno attached;
            // failure.error is negative, so it is negated first.
            throw boost::enable_error_info(std::runtime_error("Failed removing stale socket file"))
                << boost::errinfo_errno(-failure.error)
                << boost::throw_function("std::string vexa::network::remove_socket_if_stale(const string&)")
                << boost::throw_file("vexa/network/socket_helper") << boost::throw_line(__LINE__);
        }
        // Failures of the other steps name the step in the message and carry the positive errno as
        // error code.
        throw boost::system::system_error(
            boost::system::error_code(-failure.error, boost::system::system_category()),
            nofollow::listenStepName(failure.step));
    }
    // Accepting starts within the constructor, so connections may reach the creator before the
    // constructor returns.
    start_accept();
}

PublishedSocketConnector::~PublishedSocketConnector()
{
    // Closes the listener when the connector goes.
    listener_->close();
}

void PublishedSocketConnector::start_accept()
{
    // The lambda captures the creator's shared_ptr rather than this, so any accept still delivered
    // after the connector is gone reaches a live creator.
    listener_->start([creator = connection_creator_](std::shared_ptr<Protocol::socket> const& socket) {
        on_new_connection(creator, socket);
    });
}

void PublishedSocketConnector::on_new_connection(std::shared_ptr<ConnectionCreator<Protocol>> const& creator,
                                                 std::shared_ptr<Protocol::socket> const& socket)
{
    // The creator decides the socket's fate; DelegateConnectionCreator closes it when its delegate
    // is empty.
    creator->create_connection_for(socket);
}

} // namespace network
} // namespace vexa::appstream
