#pragma once

#include "UniqueFd.h"

#include <cstdint>
#include <string>
#include <sys/types.h>

// What the bridges' stream classes add to the socket helpers of
// UnixSocket.h and NoFollow.h: the folder walk to their socket, the options
// they set and the lines they print. Every descriptor is close-on-exec.
// Failures return minus errno (or the documented code) after a perror line
// naming what failed.
namespace vexa::bridge {

// A stream socket listening as the last segment of `path` with a backlog of
// 5, published with `mode`. The folder is reached by the no-follow walk of
// the container's socket folder, the missing segments made with mode 0755,
// so a folder on the way that is a link is refused rather than followed; a
// stale socket at the name is removed through the folder's handle (any
// other file there stays, and the bind fails), and the bind goes through
// that handle too. `*folder` gets the folder's handle, through which the
// socket is removed again. -22 for a null or empty path, -7 for one longer
// than 107 bytes, else the socket or minus errno.
UniqueFd listenUnixPath(const char *path, mode_t mode, UniqueFd *folder);

// Removes the socket `name` that a listener was bound at in `folder`, and
// nothing that was put there in its place; a failure is reported with
// perror.
void unlinkSocketIn(int folder, const std::string &name);

// Shuts a stream's socket down both ways and closes it (a failed close is
// reported with perror). Nothing without socket.
void closeStreamSocket(UniqueFd &fd);

} // namespace vexa::bridge
