#pragma once

#include "vexa/network/message_sender.h"

#include <cstddef>
#include <memory>

namespace vexa::appstream {
namespace network {

// One connected peer, kept under an id in the owner's connection map: what
// the bridge sends it goes through its sender. Nothing is read from it.
class SocketConnection {
public:
    explicit SocketConnection(std::shared_ptr<MessageSender> const& sender);

    void send(const char* data, std::size_t size);

private:
    std::shared_ptr<MessageSender> sender_;
};

} // namespace network
} // namespace vexa::appstream
