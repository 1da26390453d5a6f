#pragma once

#include "vexa/do_not_copy_or_move.h"
#include "vexa/network/connection_creator.h"

#include <boost/asio/local/stream_protocol.hpp>

#include <memory>
#include <string>

namespace vexa {
class SocketListener;
}

namespace vexa::appstream {

class Runtime;

namespace network {

// Listens on a socket file in the container's socket directory and hands every
// accepted socket to its creator, on a runtime thread, until destroyed: the
// event runtime's listener, with this layer's settings and log lines.
class PublishedSocketConnector : public DoNotCopyOrMove {
public:
    using Protocol = boost::asio::local::stream_protocol;

    // Removes a stale socket (a live one is reported and stays), publishes
    // the socket with mode 0666 through its folder, never through a link,
    // and starts accepting. Throws boost::system::system_error ("open",
    // "bind", "listen", "chmod", "endpoint" for a path too long; "bind" with
    // ELOOP when the folder is a link), and "Failed removing stale socket
    // file" when a stale socket cannot be removed.
    PublishedSocketConnector(const std::string& path, std::shared_ptr<Runtime> const& runtime,
                             std::shared_ptr<ConnectionCreator<Protocol>> const& connection_creator);
    virtual ~PublishedSocketConnector();

private:
    void start_accept();
    static void on_new_connection(std::shared_ptr<ConnectionCreator<Protocol>> const& creator,
                                  std::shared_ptr<Protocol::socket> const& socket);

    std::string socket_path_;
    std::shared_ptr<Runtime> runtime_;
    std::shared_ptr<ConnectionCreator<Protocol>> connection_creator_;
    // Shared with the pending accept, which may complete after we are gone.
    std::shared_ptr<SocketListener> listener_;
};

} // namespace network
} // namespace vexa::appstream
