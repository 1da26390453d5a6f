/*
 * Abstracts receiving a message into a caller's buffer, either asynchronously through a handler
 * that gets an error code and a byte count, or blocking with the error code returned, and tells
 * how many bytes are ready to read.
 */
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>

namespace vexa::appstream {
namespace network {

class MessageReceiver {
public:
    using Handler = std::function<void(const boost::system::error_code&, std::size_t)>;

    virtual void async_receive_msg(boost::asio::mutable_buffer buffer, Handler handler) = 0;
    virtual boost::system::error_code receive_msg(boost::asio::mutable_buffer buffer) = 0;
    virtual std::size_t available_bytes() = 0;
    virtual ~MessageReceiver() = default;
};

} // namespace network
} // namespace vexa::appstream
