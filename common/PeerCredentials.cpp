/*
 * Reads a connected Unix socket's peer pid, uid and gid through SO_PEERCRED, returning 0 or minus
 * errno.
 */
#include "PeerCredentials.h"

#include <cerrno>
#include <sys/socket.h>

namespace vexa {

int peerCredentials(int fd, PeerCredentials *out)
{
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return -errno;
    // A reply of any other size is refused with -EINVAL and leaves `out` untouched.
    if (length != sizeof(credentials))
        return -EINVAL;
    out->pid = credentials.pid;
    out->uid = credentials.uid;
    out->gid = credentials.gid;
    return 0;
}

} // namespace vexa
