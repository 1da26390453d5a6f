#include "full/SocketStream.h"

#include "FdIo.h"
#include "SocketHelpers.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sys/socket.h>

namespace vexa::bridge {
namespace full {

SocketStream::SocketStream(uint64_t bufferSize) : IOStream(bufferSize), m_capacity(bufferSize) {}

SocketStream::SocketStream(int fd, uint64_t bufferSize)
    : IOStream(bufferSize), m_fd(fd), m_capacity(bufferSize)
{
}

SocketStream::~SocketStream()
{
    closeStreamSocket(m_fd);
    free(m_buffer);
}

void *SocketStream::reserveBuffer(uint64_t minSize)
{
    const uint64_t wanted = std::max(minSize, m_capacity);
    if (!m_buffer) {
        m_buffer = malloc(wanted);
        return m_buffer;
    }
    if (m_capacity >= wanted)
        return m_buffer;
    void *grown = realloc(m_buffer, wanted);
    if (!grown) {
        free(m_buffer);
        m_buffer = nullptr;
        m_capacity = 0;
        return nullptr;
    }
    m_buffer = grown;
    m_capacity = wanted;
    return m_buffer;
}

ssize_t SocketStream::sendReserved(uint64_t len)
{
    return sendAll(m_buffer, len);
}

void *SocketStream::receiveExactly(void *buf, uint64_t len)
{
    if (!buf || !m_fd.valid())
        return nullptr;
    const ssize_t got = vexa::readExactly(m_fd.get(), buf, len, m_recordTimeoutMs);
    return got >= 0 && static_cast<uint64_t>(got) == len ? buf : nullptr;
}

void *SocketStream::receiveSome(void *buf, uint64_t *inoutLen)
{
    if (!buf || !inoutLen || !m_fd.valid())
        return nullptr;
    ssize_t n;
    do {
        n = receiveOnce(buf, *inoutLen);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return nullptr;
    *inoutLen = static_cast<uint64_t>(n);
    return buf;
}

ssize_t SocketStream::sendAll(const void *buf, uint64_t len)
{
    if (!m_fd.valid())
        return -1;
    return vexa::writeAll(m_fd.get(), buf, len, m_recordTimeoutMs);
}

void SocketStream::shutdownBoth()
{
    shutdown(m_fd.get(), SHUT_RDWR);
}

ssize_t SocketStream::receiveOnce(void *buf, uint64_t len)
{
    return bridge::receiveOnce(m_fd.get(), buf, len);
}

} // namespace full
} // namespace vexa::bridge
