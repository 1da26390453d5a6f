#pragma once

#include <sys/types.h>

namespace vexa {

// Who is at the other end of a connected Unix socket, as the kernel took it
// when the peer connected (SO_PEERCRED).
struct PeerCredentials
{
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};

// 0 with `out` filled, or minus errno.
int peerCredentials(int fd, PeerCredentials *out);

} // namespace vexa
