#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>

namespace vexa::manager {

// One accepted connection's socket.
class VexaMessageReceiver
{
public:
    using Socket = boost::asio::local::stream_protocol::socket;
    using ReadHandler = std::function<void(const boost::system::error_code &, size_t)>;

    VexaMessageReceiver() = default;
    // Throws boost::system::system_error when the socket cannot be set up.
    explicit VexaMessageReceiver(const std::shared_ptr<Socket> &socket);
    ~VexaMessageReceiver();

    VexaMessageReceiver(const VexaMessageReceiver &) = delete;
    VexaMessageReceiver &operator=(const VexaMessageReceiver &) = delete;

    // Keeps the socket, makes it non-blocking and sets its send buffer.
    void initBoostSocket(const std::shared_ptr<Socket> &socket);
    // Arms one read of whatever is available, up to the buffer's size.
    void async_read_socket_data(const ReadHandler &handler, const boost::asio::mutable_buffers_1 &buffer);
    // Cancels a pending read (it completes with operation_aborted) and
    // closes the descriptor; throws boost::system::system_error "close" when
    // the close fails.
    void closeSocket();

private:
    std::shared_ptr<Socket> m_socket;
};

} // namespace vexa::manager
