#pragma once

// Plain Unix stream sockets at a path, for tests that play the bridge's
// peers: a display's own server, a frame-buffer server, a control client.
// Descriptors are close-on-exec; every call gives a negative value on
// failure.
#include "FdIo.h"
#include "UniqueFd.h"
#include "UnixSocket.h"

#include <cerrno>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>

namespace plainsockets {

// A socket listening at `path`, which must be free.
inline int listenAt(const std::string &path, int backlog)
{
    sockaddr_un address;
    socklen_t length = 0;
    vexa::UniqueFd fd = vexa::unixsocket::openSocket(SOCK_STREAM);
    if (!fd.valid() || vexa::unixsocket::makeAddress(path.c_str(), &address, &length) != 0
        || ::bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), length) != 0
        || vexa::unixsocket::listenSocket(fd.get(), backlog) != 0)
        return -1;
    return fd.release();
}

// A socket connected to `path`, or the minus errno of the failure.
inline int connectTo(const std::string &path)
{
    sockaddr_un address;
    socklen_t length = 0;
    vexa::UniqueFd fd = vexa::unixsocket::openSocket(SOCK_STREAM);
    if (!fd.valid())
        return fd.error();
    if (const int error = vexa::unixsocket::makeAddress(path.c_str(), &address, &length))
        return error;
    while (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), length) != 0) {
        if (errno != EINTR)
            return -errno;
    }
    return fd.release();
}

inline int acceptFrom(int listenFd)
{
    vexa::UniqueFd peer = vexa::unixsocket::acceptPeer(listenFd);
    return peer.valid() ? peer.release() : -1;
}

// Exactly `size` bytes, or false (the peer closed first, or an error).
inline bool readWhole(int fd, void *data, size_t size)
{
    return vexa::readExactly(fd, data, size) == static_cast<ssize_t>(size);
}

} // namespace plainsockets
