#pragma once

#include <cstdint>
#include <sys/types.h>

namespace vexa::bridge {
namespace full {

// A byte stream with whole-buffer reads and writes and a send buffer that
// grows on demand (the audio bridge's form).
class IOStream
{
public:
    explicit IOStream(uint64_t bufferSize) : m_bufferSize(bufferSize) {}
    IOStream(const IOStream &) = delete;
    IOStream &operator=(const IOStream &) = delete;

    // A buffer of at least `minSize` bytes, or null when it cannot grow.
    virtual void *reserveBuffer(uint64_t minSize) = 0;
    // Sends the first `len` bytes of the reserved buffer.
    virtual ssize_t sendReserved(uint64_t len) = 0;
    // Exactly `len` bytes into `buf`: `buf`, or null on end of stream or error.
    virtual void *receiveExactly(void *buf, uint64_t len) = 0;
    // Whatever one read yields, up to *inoutLen bytes; the count is stored
    // back. `buf`, or null on end of stream or error.
    virtual void *receiveSome(void *buf, uint64_t *inoutLen) = 0;
    // All `len` bytes: 0, -1 without socket, else the failing send's result.
    virtual ssize_t sendAll(const void *buf, uint64_t len) = 0;
    virtual void shutdownBoth() = 0;
    virtual ~IOStream() = default;

    uint64_t bufferSize() const { return m_bufferSize; }

private:
    uint64_t m_bufferSize;
};

} // namespace full
} // namespace vexa::bridge
