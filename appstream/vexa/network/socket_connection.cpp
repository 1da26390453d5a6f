/*
 * Forwards each send, with its bytes and size unchanged, to the message sender given at
 * construction.
 */
#include "vexa/network/socket_connection.h"

namespace vexa::appstream {
namespace network {

SocketConnection::SocketConnection(std::shared_ptr<MessageSender> const& sender) : sender_(sender) {}

void SocketConnection::send(const char* data, std::size_t size)
{
    sender_->send(data, size);
}

} // namespace network
} // namespace vexa::appstream
