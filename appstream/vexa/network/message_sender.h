#pragma once

#include <cstddef>

namespace vexa::appstream {
namespace network {

class MessageSender {
public:
    // Never reports failure: bytes a gone peer cannot take are dropped.
    virtual void send(const char* data, std::size_t size) = 0;
    virtual ~MessageSender() = default;
};

} // namespace network
} // namespace vexa::appstream
