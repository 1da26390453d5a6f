#include "vexa/network/socket_connection.h"

#include <vector>

namespace vexa::appstream {
namespace network {

SocketConnection::SocketConnection(std::shared_ptr<MessageReceiver> const& receiver,
                                   std::shared_ptr<MessageSender> const& sender, int id,
                                   std::shared_ptr<Connections<SocketConnection>> const& connections,
                                   std::shared_ptr<MessageProcessor> const& processor)
    : receiver_(receiver), sender_(sender), id_(id), connections_(connections), processor_(processor)
{
}

void SocketConnection::send(const char* data, std::size_t size)
{
    sender_->send(data, size);
}

void SocketConnection::read_next_message()
{
    auto self = shared_from_this();
    receiver_->async_receive_msg(boost::asio::buffer(buffer_),
                                 [self](const boost::system::error_code& error, std::size_t size) {
                                     self->on_read_completed(error, size);
                                 });
}

void SocketConnection::on_read_completed(const boost::system::error_code& error, std::size_t size)
{
    if (!error) {
        const std::vector<std::uint8_t> data(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(size));
        if (processor_->process_data(data)) {
            read_next_message();
            return;
        }
    }
    connections_->erase(id_);
}

void SocketConnection::set_name(const std::string& name)
{
    std::lock_guard<std::mutex> lock(name_mutex_);
    name_ = name;
}

std::string SocketConnection::name() const
{
    std::lock_guard<std::mutex> lock(name_mutex_);
    return name_;
}

} // namespace network
} // namespace vexa::appstream
