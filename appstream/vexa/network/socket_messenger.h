#pragma once

#include "vexa/network/message_sender.h"

#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <memory>
#include <mutex>

namespace vexa::appstream {
namespace network {

template <typename Protocol>
class BaseSocketMessenger : public MessageSender {
public:
    using Socket = typename Protocol::socket;

    // How long one send may take before we give up on a peer that stopped
    // reading or stopped half-way.
    static constexpr std::chrono::milliseconds stall_timeout{3000};

    void send(const char* data, std::size_t size) override;
    ~BaseSocketMessenger() override = default;

protected:
    BaseSocketMessenger() = default;
    void setup_socket(std::shared_ptr<Socket> const& socket);

private:
    std::shared_ptr<Socket> socket_;
    // The socket's descriptor, which socket_ owns.
    int socket_fd_ = -1;
    std::mutex send_mutex_;
};

class LocalSocketMessenger : public BaseSocketMessenger<boost::asio::local::stream_protocol> {
public:
    explicit LocalSocketMessenger(std::shared_ptr<boost::asio::local::stream_protocol::socket> const& socket);
};

extern template class BaseSocketMessenger<boost::asio::local::stream_protocol>;

} // namespace network
} // namespace vexa::appstream
