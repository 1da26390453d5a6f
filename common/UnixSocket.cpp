#include "UnixSocket.h"

#include "FdIo.h"
#include "UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace vexa::unixsocket {

bool listsBoundPath(std::istream &listing, const std::string &path)
{
    const std::string suffix = " " + path;
    std::string line;
    while (std::getline(listing, line)) {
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
    memcpy(address->sun_path, path, size + 1);
    // The family (2 bytes), the path and its terminating zero.
    *length = static_cast<socklen_t>(sizeof(sa_family_t) + size + 1);
    return 0;
}

int removeStale(const char *path, Stale rule)
{
    struct stat info;
    if (rule == Stale::Leave || ::lstat(path, &info) != 0)
        return 0;
    switch (rule) {
    case Stale::Leave:
    case Stale::RemoveAnything:
        break;
    case Stale::RemoveSocket:
        if (!S_ISSOCK(info.st_mode))
            return 0;
        break;
    case Stale::RemoveUnusedSocket:
        if (!S_ISSOCK(info.st_mode) || isBoundByLiveSocket(path))
            return 0;
        break;
    }
    return ::unlink(path) == 0 || errno == ENOENT ? 0 : -errno;
}

UniqueFd openSocket(int type)
{
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    return UniqueFd(fd >= 0 ? fd : -errno);
}

int bindPath(int fd, const char *path, Stale rule)
{
    sockaddr_un address;
    socklen_t length = 0;
    if (const int error = makeAddress(path, &address, &length)) {
        errno = -error;
        return error;
    }
    if (const int error = removeStale(path, rule))
        return error;
    return ::bind(fd, reinterpret_cast<const sockaddr *>(&address), length) == 0 ? 0 : -errno;
}

int listenSocket(int fd, int backlog)
{
    return ::listen(fd, backlog) == 0 ? 0 : -errno;
}

int setMode(const char *path, mode_t mode)
{
    UniqueFd fd(::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return -errno;
    struct stat info;
    if (::fstat(fd.get(), &info) != 0)
        return -errno;
    if (!S_ISSOCK(info.st_mode)) {
        errno = ENOTSOCK;
        return -ENOTSOCK;
    }
    // fchmod() does not reach the file of a socket; chmod through the O_PATH
    // descriptor changes the inode checked above, whatever happens to the
    // name meanwhile.
    const std::string viaFd = "/proc/self/fd/" + std::to_string(fd.get());
    return ::chmod(viaFd.c_str(), mode) == 0 ? 0 : -errno;
}

UniqueFd acceptPeer(int fd, int flags)
{
    for (;;) {
        const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | flags);
        if (peer >= 0)
            return UniqueFd(peer);
        if (errno != EINTR)
            return UniqueFd(-errno);
    }
}

bool acceptErrorPasses(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED;
}

int connectPath(int fd, const char *path)
{
    sockaddr_un address;
    socklen_t length = 0;
    if (const int error = makeAddress(path, &address, &length)) {
        errno = -error;
        return error;
    }
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), length) == 0)
            return 0;
        if (errno != EINTR)
            return -errno;
    }
}

int connectWithin(const char *path, int type, int timeoutMs)
{
    UniqueFd fd = openSocket(type);
    if (!fd.valid())
        return fd.error();
    if (timeoutMs > 0) {
        if (const int error = setSendTimeout(fd.get(), timeoutMs))
            return error;
    }
    if (const int error = connectPath(fd.get(), path))
        return error;
    return fd.release();
}

int setSendTimeout(int fd, int milliseconds)
{
    const timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) == 0 ? 0 : -errno;
}

int setReceiveTimeout(int fd, int milliseconds)
{
    const timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) == 0 ? 0 : -errno;
}

int unlinkPath(const std::string &path)
{
    for (;;) {
        if (::unlink(path.c_str()) == 0)
            return 0;
        if (errno != EINTR)
            return -errno;
    }
}

} // namespace vexa::unixsocket
