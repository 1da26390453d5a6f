/*
 * Defines how an accepted socket becomes a connection. ConnectionCreator is the interface called
 * for each accepted socket, and DelegateConnectionCreator implements it by handing the socket to a
 * stored function. Neither can be copied or moved.
 */
#pragma once

#include "vexa/do_not_copy_or_move.h"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>

namespace vexa::appstream {
namespace network {

template <typename Protocol>
class ConnectionCreator : public DoNotCopyOrMove {
public:
    using Socket = typename Protocol::socket;

    virtual ~ConnectionCreator() = default;
    // Called once for each accepted socket; the creator decides who keeps it.
    virtual void create_connection_for(std::shared_ptr<Socket> const& socket) = 0;

protected:
    ConnectionCreator() = default;
};

template <typename Protocol>
class DelegateConnectionCreator : public ConnectionCreator<Protocol> {
public:
    using Socket = typename Protocol::socket;
    using Delegate = std::function<void(std::shared_ptr<Socket> const&)>;

    // The delegate may be empty; create_connection_for then closes each socket.
    explicit DelegateConnectionCreator(Delegate delegate) : delegate_(std::move(delegate)) {}

    void create_connection_for(std::shared_ptr<Socket> const& socket) override
    {
        // With no delegate the socket is closed, so an accepted peer is not left connected with no
        // owner.
        if (delegate_) {
            delegate_(socket);
            return;
        }
        // A close error is only collected and not acted on, so this call never throws.
        boost::system::error_code ignored;
        socket->close(ignored);
    }

private:
    Delegate delegate_;
};

} // namespace network
} // namespace vexa::appstream
