/*
 * Owns an accepted descriptor, which closeStreamSocket shuts down and closes at destruction.
 */
#include "reduced/SocketStream.h"

#include "SocketHelpers.h"

namespace vexa::bridge {
namespace reduced {

SocketStream::SocketStream(int fd) : m_fd(fd) {}

SocketStream::~SocketStream()
{
    closeStreamSocket(m_fd);
}

} // namespace reduced
} // namespace vexa::bridge
