#pragma once

#include <sys/types.h>

#include <cstddef>

namespace vexa::appstream {
namespace network {

class MessageSender {
public:
    // Never reports failure: bytes a gone peer cannot take are dropped.
    virtual void send(const char* data, std::size_t size) = 0;
    // One send call; the bytes written, or -1 with errno set.
    virtual ssize_t send_raw(const char* data, std::size_t size) = 0;
    virtual ~MessageSender() = default;
};

} // namespace network
} // namespace vexa::appstream
