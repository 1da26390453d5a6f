#include "full/UnixStream.h"

#include "SocketHelpers.h"
#include "UnixSocket.h"

#include <sys/socket.h>

namespace vexa::bridge {
namespace full {

UnixStream::UnixStream(uint64_t bufferSize) : SocketStream(bufferSize) {}

UnixStream::UnixStream(int fd, uint64_t bufferSize) : SocketStream(fd, bufferSize) {}

UnixStream::~UnixStream()
{
    if (!m_path.empty())
        unlinkSocketPath(m_path);
}

bool UnixStream::setPath(const std::string &path)
{
    if (path.size() > 107)
        return false;
    m_path = path;
    return true;
}

int UnixStream::listenOn(const std::string &path)
{
    if (!setPath(path))
        return -1;
    prepareSocketPath(path.c_str());
    m_fd = listenUnixPath(path.c_str(), SOCK_STREAM);
    return m_fd < 0 ? -1000 : 0;
}

UnixStream *UnixStream::acceptClient()
{
    const int fd = vexa::unixsocket::acceptPeer(m_fd);
    if (fd < 0)
        return nullptr;
    return new UnixStream(fd, capacity());
}

int UnixStream::connectTo(const std::string &path)
{
    m_fd = connectUnixPath(path.c_str(), SOCK_STREAM);
    return m_fd < 0 ? -1 : 0;
}

} // namespace full
} // namespace vexa::bridge
