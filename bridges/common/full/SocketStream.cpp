/*
 * Reads whole records from the owned socket, each within the optional record timeout, and shuts it
 * down and closes it at destruction.
 */
#include "full/SocketStream.h"

#include "FdIo.h"
#include "SocketHelpers.h"

#include <sys/socket.h>

namespace vexa::bridge {
namespace full {

SocketStream::SocketStream(int fd) : m_fd(fd) {}

SocketStream::~SocketStream()
{
    closeStreamSocket(m_fd);
}

void *SocketStream::receiveExactly(void *buf, uint64_t len)
{
    // A null buffer and a stream without a socket fail at once.
    if (!buf || !m_fd.valid())
        return nullptr;
    const ssize_t got = vexa::readExactly(m_fd.get(), buf, len, m_recordTimeoutMs);
    // A short read counts as a failure, as does an error, so callers never see a partial record.
    return got >= 0 && static_cast<uint64_t>(got) == len ? buf : nullptr;
}

void SocketStream::shutdownBoth()
{
    shutdown(m_fd.get(), SHUT_RDWR);
}

} // namespace full
} // namespace vexa::bridge
