#include "SocketHelpers.h"

#include "UniqueFd.h"
#include "UnixSocket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <libgen.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vexa::bridge {

namespace unixsocket = vexa::unixsocket;
using vexa::UniqueFd;

namespace {

bool isDirectory(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// -EINVAL, -E2BIG or 0: the bridges' codes for a path that makes no address.
int checkPath(const char *path)
{
    sockaddr_un address;
    socklen_t length = 0;
    const int error = unixsocket::makeAddress(path, &address, &length);
    return error == -ENAMETOOLONG ? -E2BIG : error;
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

// A socket of `type` with the bridges' options, or minus errno after `what`.
int openWithOptions(int type, const char *what)
{
    UniqueFd fd = unixsocket::openSocket(type);
    if (!fd.valid()) {
        errno = -fd.error();
        perror(what);
        return fd.error();
    }
    setLingerZero(fd.get());
    setReuseAddress(fd.get());
    return fd.release();
}

// A socket of `type` bound at `path` (nothing removed there) and listening
// with a backlog of 5.
int bindAndListen(const char *path, int type)
{
    UniqueFd fd(openWithOptions(type, "Could not create socket to bind"));
    if (!fd.valid())
        return fd.release();
    int result = unixsocket::bindPath(fd.get(), path, unixsocket::Stale::Leave);
    if (result == 0)
        result = unixsocket::listenSocket(fd.get(), 5);
    if (result != 0) {
        errno = -result;
        perror("Could not bind or listen to socket");
        return result;
    }
    return fd.release();
}

// A socket of `type` connected to `path`.
int connectSocket(const char *path, int type)
{
    UniqueFd fd(openWithOptions(type, "Could not create socket to connect"));
    if (!fd.valid())
        return fd.release();
    if (const int error = unixsocket::connectPath(fd.get(), path))
        return error;
    return fd.release();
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

int listenUnixPath(const char *path, int type)
{
    if (const int error = checkPath(path))
        return error;
    return bindAndListen(path, type);
}

int connectUnixPath(const char *path, int type)
{
    if (const int error = checkPath(path))
        return error;
    return connectSocket(path, type);
}

void unlinkSocketPath(const std::string &path)
{
    if (const int error = unixsocket::unlinkPath(path)) {
        errno = -error;
        perror("UNIX socket could not be unlinked");
    }
}

ssize_t receiveOnce(int fd, void *buf, uint64_t len)
{
    if (fd < 0)
        return -1000;
    ssize_t n;
    do {
        n = recv(fd, buf, len, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

void closeStreamSocket(int &fd)
{
    if (fd < 0)
        return;
    shutdown(fd, SHUT_RDWR);
    if (close(fd) != 0)
        perror("Closing SocketStream failed");
    fd = -1;
}

} // namespace vexa::bridge
