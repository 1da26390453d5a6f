#include "ControlSocket.h"

#include "FdIo.h"
#include "NoFollow.h"
#include "UniqueFd.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <sys/socket.h>

extern "C" {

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
    const vexa::UniqueFd folder(vexa::nofollow::openSocketFolder(directory));
    const int result = folder.valid() ? vexa::nofollow::connectSocket(sock, folder.get(), name) : folder.error();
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
