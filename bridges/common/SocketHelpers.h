#pragma once

#include <string>

// What the bridges' stream classes add to the socket helpers of
// UnixSocket.h: their way of making room for a socket, the options they set
// and the lines they print. Every descriptor is close-on-exec. Failures
// return minus errno (or the documented code) after a perror line naming
// what failed.
namespace vexa::bridge {

// Makes room for a socket at `path`: removes whatever is there, or else
// makes the missing parent folders (mode 0755).
void prepareSocketPath(const char *path);

void setLingerZero(int fd);
void setReuseAddress(int fd);

// A socket of `type` bound at `path` (nothing removed there) and listening
// with a backlog of 5.
int bindAndListen(const char *path, int type);
// A socket of `type` connected to `path`.
int connectSocket(const char *path, int type);

// -22 for a null or empty path, -7 for one longer than 107 bytes.
int listenUnixPath(const char *path, int type);
int connectUnixPath(const char *path, int type);

// Removes the socket file a listener was bound at, retrying when
// interrupted; a failure is reported with perror.
void unlinkSocketPath(const std::string &path);

} // namespace vexa::bridge
