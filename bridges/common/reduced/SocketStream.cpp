#include "reduced/SocketStream.h"

#include "SocketHelpers.h"

#include <cstdlib>
#include <sys/socket.h>

namespace vexa::bridge {
namespace reduced {

SocketStream::SocketStream(uint64_t bufferSize) : m_bufferSize(bufferSize) {}

SocketStream::SocketStream(int fd, uint64_t bufferSize) : m_fd(fd), m_bufferSize(bufferSize) {}

SocketStream::~SocketStream()
{
    closeStreamSocket(m_fd);
    free(m_buffer);
}

void *SocketStream::receiveInto(void *buf, uint64_t len)
{
    if (!m_fd.valid())
        return nullptr;
    (void)recv(m_fd.get(), buf, len, 0);
    return buf;
}

ssize_t SocketStream::receiveOnce(void *buf, uint64_t len)
{
    return bridge::receiveOnce(m_fd.get(), buf, len);
}

ssize_t SocketStream::sendOnce(const void *buf, uint64_t len)
{
    return send(m_fd.get(), buf, len, MSG_NOSIGNAL);
}

void SocketStream::shutdownBoth()
{
    shutdown(m_fd.get(), SHUT_RDWR);
}

} // namespace reduced
} // namespace vexa::bridge
