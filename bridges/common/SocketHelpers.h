#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

// What the bridges' stream classes add to the socket helpers of
// UnixSocket.h: their way of making room for a socket, the options they set
// and the lines they print. Every descriptor is close-on-exec. Failures
// return minus errno (or the documented code) after a perror line naming
// what failed.
namespace vexa::bridge {

// Makes room for a socket at `path`: removes whatever is there, or else
// makes the missing parent folders (mode 0755).
void prepareSocketPath(const char *path);

// A socket of `type` bound at `path` (nothing removed there) and listening
// with a backlog of 5, or connected to `path`: -22 for a null or empty path,
// -7 for one longer than 107 bytes.
int listenUnixPath(const char *path, int type);
int connectUnixPath(const char *path, int type);

// Removes the socket file a listener was bound at, retrying when
// interrupted; a failure is reported with perror.
void unlinkSocketPath(const std::string &path);

// The two stream forms' common descriptor handling.
// One recv, retried only when interrupted: its result, or -1000 without
// socket (a negative `fd`).
ssize_t receiveOnce(int fd, void *buf, uint64_t len);
// Shuts a stream's socket down both ways and closes it (a failed close is
// reported with perror); `fd` is -1 afterwards. Nothing without socket.
void closeStreamSocket(int &fd);

} // namespace vexa::bridge
