#pragma once

#include "vexa/fd.h"
#include "vexa/network/message_receiver.h"
#include "vexa/network/message_sender.h"

#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <memory>
#include <mutex>

namespace vexa::appstream {
namespace network {

template <typename Protocol>
class BaseSocketMessenger : public MessageSender, public MessageReceiver {
public:
    using Socket = typename Protocol::socket;

    // How long one send or one record received may take before we give up
    // on a peer that stopped reading or stopped half-way.
    static constexpr std::chrono::milliseconds stall_timeout{3000};

    void send(const char* data, std::size_t size) override;
    ssize_t send_raw(const char* data, std::size_t size) override;
    ~BaseSocketMessenger() override = default;

    void async_receive_msg(boost::asio::mutable_buffer buffer, Handler handler) override;
    boost::system::error_code receive_msg(boost::asio::mutable_buffer buffer) override;
    std::size_t available_bytes() override;

protected:
    BaseSocketMessenger() = default;
    void setup_socket(std::shared_ptr<Socket> const& socket);

private:
    std::shared_ptr<Socket> socket_;
    Fd socket_fd_;
    std::mutex send_mutex_;
};

class LocalSocketMessenger : public BaseSocketMessenger<boost::asio::local::stream_protocol> {
public:
    explicit LocalSocketMessenger(std::shared_ptr<boost::asio::local::stream_protocol::socket> const& socket);
};

extern template class BaseSocketMessenger<boost::asio::local::stream_protocol>;

} // namespace network
} // namespace vexa::appstream
