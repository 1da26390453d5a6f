#pragma once

#include "vexa/network/connections.h"
#include "vexa/network/message_processor.h"
#include "vexa/network/message_receiver.h"
#include "vexa/network/message_sender.h"

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace vexa::appstream {
namespace network {

// One connected peer: a messenger under an id in the owner's connection map.
// Reading, once started, feeds the processor until the peer goes or the
// processor refuses; then the connection takes itself out of the map.
class SocketConnection : public std::enable_shared_from_this<SocketConnection> {
public:
    SocketConnection(std::shared_ptr<MessageReceiver> const& receiver, std::shared_ptr<MessageSender> const& sender,
                     int id, std::shared_ptr<Connections<SocketConnection>> const& connections,
                     std::shared_ptr<MessageProcessor> const& processor);

    void send(const char* data, std::size_t size);
    void read_next_message();

    int id() const { return id_; }
    void set_name(const std::string& name);
    std::string name() const;

private:
    void on_read_completed(const boost::system::error_code& error, std::size_t size);

    std::shared_ptr<MessageReceiver> receiver_;
    std::shared_ptr<MessageSender> sender_;
    int id_;
    std::shared_ptr<Connections<SocketConnection>> connections_;
    std::shared_ptr<MessageProcessor> processor_;
    std::array<char, 8192> buffer_{};
    mutable std::mutex name_mutex_;
    std::string name_;
};

} // namespace network
} // namespace vexa::appstream
