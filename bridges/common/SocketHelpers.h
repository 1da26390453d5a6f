#pragma once

#include <cstdint>
#include <string>
#include <sys/socket.h>

// Plain socket functions beneath the bridges' stream classes. Every
// descriptor they make is close-on-exec. Failures return minus errno (or the
// documented code) after a perror line naming what failed.
namespace bridge {

// Makes room for a socket at `path`: removes whatever is there, or else
// makes the missing parent folders (mode 0755).
void prepareSocketPath(const char *path);

void setLingerZero(int fd);
void setReuseAddress(int fd);

int bindAndListen(const sockaddr *address, socklen_t length, int type);
int connectSocket(const sockaddr *address, socklen_t length, int type);

// -22 for a null or empty path, -7 for one longer than 107 bytes.
int listenUnixPath(const char *path, int type);
int connectUnixPath(const char *path, int type);

// Accepts one peer of the listening `fd`, close-on-exec, retrying when
// interrupted. The peer's descriptor, or -1 with errno set.
int acceptUnixPeer(int fd);

// Bounds each send on `fd` to `milliseconds` (SO_SNDTIMEO): a peer that
// stops reading makes the send fail with EAGAIN instead of blocking for
// good. Returns 0 or minus errno.
int setSendTimeout(int fd, int milliseconds);

// Removes the socket file a listener was bound at, retrying when
// interrupted; a failure is reported with perror.
void unlinkSocketPath(const std::string &path);

// Sets the mode of the socket file we just bound at `path` without ever
// following a link: the file must be a socket reached without symlinks at
// its last component. Returns 0 or minus errno.
int setSocketFileMode(const char *path, unsigned mode);

} // namespace bridge
