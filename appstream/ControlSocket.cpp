#include "ControlSocket.h"

#include "FdIo.h"
#include "NoFollow.h"
#include "SysLog.h"
#include "UniqueFd.h"
#include "UnixSocket.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using vexa::UniqueFd;
namespace unixsocket = vexa::unixsocket;

namespace {

// -1 with errno set from a minus-errno result, or the result itself.
int minusOneOnError(int result)
{
    if (result >= 0)
        return result;
    errno = -result;
    return -1;
}

} // namespace

extern "C" {

int server_listen(int backlog, const char *path)
{
    UniqueFd fd(unixsocket::openSocket(SOCK_STREAM));
    if (!fd.valid()) {
        fprintf(stderr, "socket error\n");
        vexa::SysLog::log(LOG_ERR, "socket: socket error: %s.", strerror(-fd.get()));
        return minusOneOnError(fd.get());
    }
    if (const int error = unixsocket::bindPath(fd.get(), path, unixsocket::Stale::RemoveAnything)) {
        fprintf(stderr, "bind error\n");
        vexa::SysLog::log(LOG_ERR, "socket: bind error: %s.", strerror(-error));
        return minusOneOnError(error);
    }
    unixsocket::setMode(path, 0777);
    if (const int error = unixsocket::listenSocket(fd.get(), backlog)) {
        fprintf(stderr, "listen error\n");
        vexa::SysLog::log(LOG_ERR, "socket: listen error: %s.", strerror(-error));
        return minusOneOnError(error);
    }
    return fd.release();
}

int server_accept(int fd)
{
    UniqueFd peer = unixsocket::acceptPeer(fd);
    return minusOneOnError(peer.valid() ? peer.release() : peer.error());
}

int client_connect(const char *path)
{
    return minusOneOnError(unixsocket::connectWithin(path, SOCK_STREAM, 0));
}

int read_fully(int fd, void *buf, size_t len)
{
    if (!buf)
        return -1;
    return vexa::readExactly(fd, buf, len) == static_cast<ssize_t>(len) ? 0 : -1;
}

int write_fully(int fd, const void *buf, size_t len)
{
    return vexa::writeAll(fd, buf, len) == 0 ? 0 : -1;
}

int send_fd(int fd, int value)
{
    unsigned char message[2] = {0, 0};
    iovec vector;
    vector.iov_base = message;
    vector.iov_len = sizeof(message);

    msghdr header;
    memset(&header, 0, sizeof(header));
    header.msg_iov = &vector;
    header.msg_iovlen = 1;

    // On the stack, not shared: the answer may be sent from more than one
    // thread one day, and a shared buffer would then mix descriptors.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
    if (value >= 0) {
        memset(control, 0, sizeof(control));
        header.msg_control = control;
        header.msg_controllen = sizeof(control);
        cmsghdr *message_header = CMSG_FIRSTHDR(&header);
        message_header->cmsg_level = SOL_SOCKET;
        message_header->cmsg_type = SCM_RIGHTS;
        message_header->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(message_header), &value, sizeof(int));
    } else {
        // Computed unsigned, so that INT_MIN does not overflow; a status of 0
        // would read as success, hence 1 in its place.
        const uint8_t low = static_cast<uint8_t>(0u - static_cast<unsigned>(value));
        message[1] = (static_cast<uint8_t>(value) == 0) ? 1 : low;
    }
    ssize_t sent;
    do {
        sent = sendmsg(fd, &header, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == 2 ? 0 : -1;
}

} // extern "C"

namespace vexa::appstream {

int connect_in_socket_folder(int sock, const std::string &directory, const std::string &name)
{
    namespace nofollow = vexa::nofollow;
    std::string path = directory;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) {
        errno = EINVAL;
        return -1;
    }
    // The folder that holds the socket folder is made for us; the socket
    // folder itself is walked into.
    const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    const std::string folderName = path.substr(slash + 1);
    UniqueFd base(nofollow::openTrustedFolder(parent));
    UniqueFd folder(base.valid() ? nofollow::openFolder(base.get(), folderName) : base.get());
    if (!folder.valid()) {
        errno = -folder.get();
        return -1;
    }
    const int result = nofollow::connectSocket(sock, folder.get(), name);
    if (result != 0) {
        errno = -result;
        return -1;
    }
    return 0;
}

const char *socket_folder_refusal(int error)
{
    return error == ELOOP ? "a symbolic link" : "not a socket";
}

std::string name_in_socket_folder(const std::string &directory, const std::string &path)
{
    const std::string prefix = directory + "/";
    if (path.compare(0, prefix.size(), prefix) != 0)
        return std::string();
    const std::string name = path.substr(prefix.size());
    return vexa::nofollow::isPlainName(name) ? name : std::string();
}

} // namespace vexa::appstream
