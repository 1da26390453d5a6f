#pragma once

#include <cstdint>

namespace vexa::bridge {
namespace full {

// A byte stream read in whole records (the audio bridge's form).
class IOStream
{
public:
    IOStream() = default;
    IOStream(const IOStream &) = delete;
    IOStream &operator=(const IOStream &) = delete;

    // Exactly `len` bytes into `buf`: `buf`, or null on end of stream or error.
    virtual void *receiveExactly(void *buf, uint64_t len) = 0;
    virtual void shutdownBoth() = 0;
    virtual ~IOStream() = default;
};

} // namespace full
} // namespace vexa::bridge
