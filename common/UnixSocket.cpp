/*
 * Wraps the Unix-socket system calls so that each failure becomes minus errno, and each call that
 * makes a descriptor hands back a UniqueFd holding either the descriptor or that minus errno.
 * isBoundByLiveSocket reads the kernel's socket table into memory and passes it to listsBoundPath
 * as a stream.
 */
#include "UnixSocket.h"

#include "FdIo.h"
#include "UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/time.h>
#include <unistd.h>

namespace vexa::unixsocket {

bool listsBoundPath(std::istream &listing, const std::string &path)
{
    // The leading blank stops a longer path that merely ends the same way from matching: for
    // "/run/a.sock" the suffix is " /run/a.sock", and "/x/run/a.sock" does not end with it.
    const std::string suffix = " " + path;
    std::string line;
    while (std::getline(listing, line)) {
        // The size test comes first because compare() throws when its start position lies past the
        // line's end.
        if (line.size() >= suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    }
    return false;
}

bool isBoundByLiveSocket(const std::string &path)
{
    // Read by hand: an ifstream's descriptor is not close-on-exec.
    UniqueFd fd(::open("/proc/net/unix", O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return false;
    std::string table;
    if (readToEnd(fd.get(), &table) != 0)
        return true;
    std::istringstream listing(table);
    return listsBoundPath(listing, path);
}

int makeAddress(const char *path, sockaddr_un *address, socklen_t *length)
{
    if (!path || !*path)
        return -EINVAL;
    const size_t size = strlen(path);
    if (size > kMaxPathLength)
        return -ENAMETOOLONG;
    memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    // Copying size + 1 bytes carries the terminating zero. For "/run/a.sock" (11 bytes) the length
    // comes to 2 + 11 + 1 = 14.
    memcpy(address->sun_path, path, size + 1);
    // The family (2 bytes), the path and its terminating zero.
    *length = static_cast<socklen_t>(sizeof(sa_family_t) + size + 1);
    return 0;
}

UniqueFd openSocket(int type)
{
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    return UniqueFd(fd >= 0 ? fd : -errno);
}

int listenSocket(int fd, int backlog)
{
    return ::listen(fd, backlog) == 0 ? 0 : -errno;
}

UniqueFd acceptPeer(int fd, int flags)
{
    for (;;) {
        const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | flags);
        if (peer >= 0)
            return UniqueFd(peer);
        // Only EINTR loops. Any other errno is stored negated, so the owner's error() returns it.
        if (errno != EINTR)
            return UniqueFd(-errno);
    }
}

bool acceptErrorPasses(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED;
}

int setSendTimeout(int fd, int milliseconds)
{
    // 1500 ms becomes one second and 500000 microseconds.
    const timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) == 0 ? 0 : -errno;
}

} // namespace vexa::unixsocket
