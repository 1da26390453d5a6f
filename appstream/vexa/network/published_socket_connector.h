#pragma once

#include "vexa/do_not_copy_or_move.h"
#include "vexa/network/connection_creator.h"

#include <boost/asio/local/stream_protocol.hpp>

#include <memory>
#include <string>

namespace vexa::appstream {

class Runtime;

namespace network {

// Listens on a socket file in the container's socket directory and hands every
// accepted socket to its creator, on a runtime thread, until destroyed.
class PublishedSocketConnector : public DoNotCopyOrMove {
public:
    using Protocol = boost::asio::local::stream_protocol;

    // Throws boost::system::system_error ("open", "set_option", "bind",
    // "listen", or ENAMETOOLONG) and the error of remove_socket_if_stale.
    PublishedSocketConnector(const std::string& path, std::shared_ptr<Runtime> const& runtime,
                             std::shared_ptr<ConnectionCreator<Protocol>> const& connection_creator);
    virtual ~PublishedSocketConnector();

private:
    struct Acceptor;

    static void start_accept(std::shared_ptr<Acceptor> const& acceptor);
    static void on_new_connection(std::shared_ptr<Acceptor> const& acceptor, const boost::system::error_code& error);
    static void retry_later(std::shared_ptr<Acceptor> const& acceptor);

    std::string socket_path_;
    std::shared_ptr<Runtime> runtime_;
    std::shared_ptr<ConnectionCreator<Protocol>> connection_creator_;
    // Shared with the pending accept, which may complete after we are gone.
    std::shared_ptr<Acceptor> acceptor_;
};

} // namespace network
} // namespace vexa::appstream
