#include "SocketHelpers.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace bridge {

namespace {

constexpr size_t kMaxUnixPath = 107;

bool isDirectory(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// -EINVAL, -E2BIG or 0 with `address` filled; the length covers the path and
// its terminating zero.
int unixAddress(const char *path, sockaddr_un *address, socklen_t *length)
{
    if (!path || !*path)
        return -EINVAL;
    const size_t size = strlen(path);
    if (size > kMaxUnixPath)
        return -E2BIG;
    memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    memcpy(address->sun_path, path, size + 1);
    // The family (2 bytes), the path and its terminating zero.
    *length = static_cast<socklen_t>(sizeof(sa_family_t) + size + 1);
    return 0;
}

} // namespace

void prepareSocketPath(const char *path)
{
    if (!path || !*path)
        return;
    struct stat st;
    if (lstat(path, &st) == 0) {
        remove(path);
        return;
    }
    char copy[4096];
    strncpy(copy, path, sizeof(copy) - 1);
    copy[sizeof(copy) - 1] = '\0';
    const std::string parent = dirname(copy);
    if (isDirectory(parent.c_str()))
        return;
    for (size_t slash = parent.find('/', 1); slash != std::string::npos;
         slash = parent.find('/', slash + 1)) {
        const std::string ancestor = parent.substr(0, slash);
        if (!isDirectory(ancestor.c_str()))
            mkdir(ancestor.c_str(), 0755);
    }
    mkdir(parent.c_str(), 0755);
}

void setLingerZero(int fd)
{
    linger value{1, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &value, sizeof(value)) != 0)
        perror("Setting socket option SO_LINGER={on, 0} failed");
}

void setReuseAddress(int fd)
{
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
        perror("Setting socket option SO_REUSEADDR failed");
}

int bindAndListen(const sockaddr *address, socklen_t length, int type)
{
    const int fd = socket(address->sa_family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int error = errno;
        perror("Could not create socket to bind");
        return -error;
    }
    setLingerZero(fd);
    setReuseAddress(fd);
    if (bind(fd, address, length) != 0 || listen(fd, 5) != 0) {
        const int error = errno;
        perror("Could not bind or listen to socket");
        close(fd);
        return -error;
    }
    return fd;
}

int connectSocket(const sockaddr *address, socklen_t length, int type)
{
    const int fd = socket(address->sa_family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int error = errno;
        perror("Could not create socket to connect");
        return -error;
    }
    setLingerZero(fd);
    setReuseAddress(fd);
    int result;
    do {
        result = connect(fd, address, length);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int error = errno;
        close(fd);
        return -error;
    }
    return fd;
}

int listenUnixPath(const char *path, int type)
{
    sockaddr_un address;
    socklen_t length = 0;
    if (const int error = unixAddress(path, &address, &length))
        return error;
    return bindAndListen(reinterpret_cast<const sockaddr *>(&address), length, type);
}

int connectUnixPath(const char *path, int type)
{
    sockaddr_un address;
    socklen_t length = 0;
    if (const int error = unixAddress(path, &address, &length))
        return error;
    return connectSocket(reinterpret_cast<const sockaddr *>(&address), length, type);
}

int setSocketFileMode(const char *path, unsigned mode)
{
    const int fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    struct stat st;
    int result = 0;
    if (fstat(fd, &st) != 0) {
        result = -errno;
    } else if (!S_ISSOCK(st.st_mode)) {
        result = -ENOTSOCK;
    } else {
        // chmod through the O_PATH descriptor: the inode checked above is the
        // one changed, whatever happens to the name meanwhile.
        const std::string viaFd = "/proc/self/fd/" + std::to_string(fd);
        if (chmod(viaFd.c_str(), mode) != 0)
            result = -errno;
    }
    close(fd);
    return result;
}


int acceptUnixPeer(int fd)
{
    sockaddr_un address;
    int peer;
    do {
        socklen_t length = sizeof(address);
        peer = accept4(fd, reinterpret_cast<sockaddr *>(&address), &length, SOCK_CLOEXEC);
    } while (peer < 0 && errno == EINTR);
    return peer;
}

int setSendTimeout(int fd, int milliseconds)
{
    timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) == 0 ? 0 : -errno;
}

void unlinkSocketPath(const std::string &path)
{
    int result;
    do {
        result = unlink(path.c_str());
    } while (result != 0 && errno == EINTR);
    if (result != 0)
        perror("UNIX socket could not be unlinked");
}

} // namespace bridge
