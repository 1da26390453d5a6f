#include "reduced/SocketStream.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace vexa::bridge {
namespace reduced {

SocketStream::SocketStream(uint64_t bufferSize) : m_bufferSize(bufferSize) {}

SocketStream::SocketStream(int fd, uint64_t bufferSize) : m_fd(fd), m_bufferSize(bufferSize) {}

SocketStream::~SocketStream()
{
    if (m_fd >= 0) {
        shutdownBoth();
        if (close(m_fd) != 0)
            perror("Closing SocketStream failed");
        m_fd = -1;
    }
    free(m_buffer);
}

void *SocketStream::receiveInto(void *buf, uint64_t len)
{
    if (m_fd < 0)
        return nullptr;
    (void)recv(m_fd, buf, len, 0);
    return buf;
}

ssize_t SocketStream::receiveOnce(void *buf, uint64_t len)
{
    if (m_fd < 0)
        return -1000;
    ssize_t n;
    do {
        n = recv(m_fd, buf, len, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t SocketStream::sendOnce(const void *buf, uint64_t len)
{
    return send(m_fd, buf, len, MSG_NOSIGNAL);
}

void SocketStream::shutdownBoth()
{
    shutdown(m_fd, SHUT_RDWR);
}

} // namespace reduced
} // namespace vexa::bridge
