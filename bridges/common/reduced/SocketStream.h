#pragma once

#include "UniqueFd.h"

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace vexa::bridge {
namespace reduced {

// One socket descriptor with single-call reads and writes (the sensor and GPS
// bridges' form): a dead peer shows only as a failed sendOnce.
class SocketStream
{
public:
    explicit SocketStream(uint64_t bufferSize);
    SocketStream(int fd, uint64_t bufferSize);
    SocketStream(const SocketStream &) = delete;
    SocketStream &operator=(const SocketStream &) = delete;
    virtual ~SocketStream();

    // 0 when listening, -1 for a refused path, -1000 when listen failed.
    virtual int listenOn(const std::string &path) = 0;
    // A new stream for the next client, owned by the caller, or null.
    virtual SocketStream *acceptClient() = 0;
    // 0 when connected, -1 otherwise.
    virtual int connectTo(const std::string &path) = 0;
    // One recv of up to `len` bytes whose result is not looked at: `buf`, or
    // null without socket.
    virtual void *receiveInto(void *buf, uint64_t len);
    // One recv, retried only when interrupted; -1000 without socket.
    virtual ssize_t receiveOnce(void *buf, uint64_t len);
    // One send without SIGPIPE: bytes sent, or -1.
    virtual ssize_t sendOnce(const void *buf, uint64_t len);
    virtual void shutdownBoth();
    virtual bool setPath(const std::string &path) = 0;

    int fd() const { return m_fd.get(); }
    uint64_t bufferSize() const { return m_bufferSize; }

protected:
    UniqueFd m_fd;

private:
    uint64_t m_bufferSize;
    void *m_buffer = nullptr;
};

} // namespace reduced
} // namespace vexa::bridge
