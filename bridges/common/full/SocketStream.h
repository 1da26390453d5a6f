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
    SocketStream() = default;
    // Owning an accepted descriptor.
    explicit SocketStream(int fd);

    void *receiveExactly(void *buf, uint64_t len) override;
    void shutdownBoth() override;
    ~SocketStream() override;

    // 0 when listening, -1 for a refused path, -1000 when listen failed.
    virtual int listenOn(const std::string &path) = 0;
    // A new stream for the next client, owned by the caller, or null.
    virtual SocketStream *acceptClient() = 0;
    virtual bool setPath(const std::string &path) = 0;

    int fd() const { return m_fd.get(); }

    // From now on each whole read (receiveExactly) must pass within
    // `milliseconds`, or it fails: a peer that stops half-way through a
    // record, or trickles it, cannot hold the caller longer. A negative
    // value waits without end, as a new stream does.
    void setRecordTimeout(int milliseconds) { m_recordTimeoutMs = milliseconds; }

protected:
    UniqueFd m_fd;

private:
    int m_recordTimeoutMs = -1;
};

} // namespace full
} // namespace vexa::bridge
