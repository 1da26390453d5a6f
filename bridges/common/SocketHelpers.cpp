/*
 * Publishes a bridge's listening socket through a no-follow walk to its folder, and tears stream
 * sockets down again. listenUnixPath validates the path, opens the folder handle, listens in it
 * and hands that handle back, so that unlinkSocketIn can later remove the socket through the same
 * folder. Failures print a perror line whose errno is taken from the descriptor's error code.
 */
#include "SocketHelpers.h"

#include "NoFollow.h"
#include "UnixSocket.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vexa::bridge {

namespace unixsocket = vexa::unixsocket;
using vexa::UniqueFd;

namespace {

// -EINVAL, -E2BIG or 0: the bridges' codes for a path that makes no address.
int checkPath(const char *path)
{
    sockaddr_un address;
    socklen_t length = 0;
    // Only the length check of makeAddress matters here; the built address is thrown away.
    const int error = unixsocket::makeAddress(path, &address, &length);
    // A name too long for sun_path becomes -E2BIG, the code the bridges use for it; -EINVAL and 0
    // pass through as they are.
    return error == -ENAMETOOLONG ? -E2BIG : error;
}

void setLingerZero(int fd)
{
    // Linger on with a zero timeout makes close discard unsent data and reset the connection at
    // once, instead of lingering.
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

// The descriptor, or its minus errno after a perror line with `what`.
UniqueFd reported(UniqueFd fd, const char *what)
{
    if (!fd.valid()) {
        // perror reads errno, so the descriptor's stored minus errno is put back there first.
        errno = -fd.error();
        perror(what);
    }
    return fd;
}

} // namespace

UniqueFd listenUnixPath(const char *path, mode_t mode, UniqueFd *folder)
{
    if (const int error = checkPath(path))
        return UniqueFd(error);
    const std::string whole(path);
    const size_t slash = whole.rfind('/');
    // A bare name without a folder, and a socket directly under "/", are both refused with
    // -EINVAL.
    if (slash == std::string::npos || slash == 0)
        return UniqueFd(-EINVAL);
    UniqueFd where(nofollow::openSocketFolder(whole.substr(0, slash), nofollow::Make::MissingFolders, 0755));
    if (!where.valid())
        return reported(std::move(where), "Could not bind or listen to socket");
    nofollow::ListenStep step = nofollow::ListenStep::Open;
    UniqueFd listening = nofollow::listenSocket(where.get(), whole.substr(slash + 1), unixsocket::Stale::RemoveSocket,
                                                mode, 5, &step);
    // The step at which listenSocket stopped picks the line: still at Open means the socket itself
    // was never created.
    UniqueFd fd = reported(std::move(listening), step == nofollow::ListenStep::Open
                                                     ? "Could not create socket to bind"
                                                     : "Could not bind or listen to socket");
    if (!fd.valid())
        return fd;
    // The options are set only on a socket that listens; on failure `*folder` is left untouched.
    setLingerZero(fd.get());
    setReuseAddress(fd.get());
    *folder = std::move(where);
    return fd;
}

void unlinkSocketIn(int folder, const std::string &name)
{
    struct stat status;
    // The name is examined without following a link, so only the directory entry itself is judged.
    if (fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        perror("UNIX socket could not be unlinked");
        return;
    }
    // Anything that is not a socket, such as a file put there in its place, stays.
    if (!S_ISSOCK(status.st_mode))
        return;
    // An unlink interrupted by a signal is retried; any other error is reported once.
    while (unlinkat(folder, name.c_str(), 0) != 0) {
        if (errno == EINTR)
            continue;
        perror("UNIX socket could not be unlinked");
        return;
    }
}

void closeStreamSocket(UniqueFd &fd)
{
    if (!fd.valid())
        return;
    // The shutdown reaches the peer as end of stream even if another copy of the descriptor keeps
    // the socket open.
    shutdown(fd.get(), SHUT_RDWR);
    if (const int error = fd.close()) {
        errno = -error;
        perror("Closing SocketStream failed");
    }
}

} // namespace vexa::bridge
