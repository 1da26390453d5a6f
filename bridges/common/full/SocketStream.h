#pragma once

#include "full/IOStream.h"

#include "UniqueFd.h"

#include <string>

namespace vexa::bridge {
namespace full {

// An IOStream over one socket descriptor, which it closes at destruction.
class SocketStream : public IOStream
{
public:
    // Without a socket.
    explicit SocketStream(uint64_t bufferSize);
    // Owning an accepted descriptor.
    SocketStream(int fd, uint64_t bufferSize);

    void *reserveBuffer(uint64_t minSize) override;
    ssize_t sendReserved(uint64_t len) override;
    void *receiveExactly(void *buf, uint64_t len) override;
    void *receiveSome(void *buf, uint64_t *inoutLen) override;
    ssize_t sendAll(const void *buf, uint64_t len) override;
    void shutdownBoth() override;
    ~SocketStream() override;

    // 0 when listening, -1 for a refused path, -1000 when listen failed.
    virtual int listenOn(const std::string &path) = 0;
    // A new stream for the next client, owned by the caller, or null.
    virtual SocketStream *acceptClient() = 0;
    // 0 when connected, -1 otherwise.
    virtual int connectTo(const std::string &path) = 0;
    // One recv, retried only when interrupted; -1000 without socket.
    virtual ssize_t receiveOnce(void *buf, uint64_t len);
    virtual bool setPath(const std::string &path) = 0;

    int fd() const { return m_fd.get(); }
    uint64_t capacity() const { return m_capacity; }

    // From now on each whole read (receiveExactly) and each whole write
    // (sendAll) must pass within `milliseconds`, or it fails: a peer that
    // stops half-way through a record, trickles it or stops reading cannot
    // hold the caller longer. A negative value waits without end, as a new
    // stream does.
    void setRecordTimeout(int milliseconds) { m_recordTimeoutMs = milliseconds; }

protected:
    UniqueFd m_fd;

private:
    uint64_t m_capacity;
    void *m_buffer = nullptr;
    int m_recordTimeoutMs = -1;
};

} // namespace full
} // namespace vexa::bridge
