#pragma once

#include "UniqueFd.h"

#include <chrono>
#include <istream>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

// The Unix stream sockets every program publishes or reaches: the address,
// the stale-file rule, listen, accept and connect. One rule set for all of
// them:
//
// - Every descriptor made here is close-on-exec.
// - Results are 0 (or a descriptor) on success, minus errno on failure;
//   errno itself is left as the failing call set it. A call that makes a
//   descriptor returns its owner, a vexa::UniqueFd that holds the minus
//   errno instead (UniqueFd::error()) when it failed. Nothing is logged: the caller
//   knows what failed and says it in its own words.
// - A path that does not fit an address (more than 107 bytes) is refused
//   with -ENAMETOOLONG before anything is touched: a cut path would be
//   another socket.
//
// What differs between programs (which stale file may go, the mode, the
// backlog, what an accept error does) is passed in by the caller.
//
// Sockets are published, with their mode set on the socket itself, by
// vexa::nofollow::listenSocket() in NoFollow.h, and sockets in folders a
// stranger can write (the container's socket folder) are connected with
// vexa::nofollow::connectSocket().
namespace vexa::unixsocket {

// The longest path an address holds; sun_path keeps one byte for the zero.
constexpr size_t kMaxPathLength = sizeof(sockaddr_un::sun_path) - 1;

// An accept that failed in a way that repeats (out of descriptors, out of
// memory, a listener in trouble) waits this long before the next one.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

// Fills `address` for `path`: 0, -EINVAL for a null or empty path,
// -ENAMETOOLONG for one longer than kMaxPathLength. `length` covers the
// family, the path and its terminating zero.
int makeAddress(const char *path, sockaddr_un *address, socklen_t *length);

// What may stand at the name of a socket about to be published, left by an
// earlier run (vexa::nofollow::listenSocket() applies it).
enum class Stale {
    // Nothing is removed: the caller made room itself.
    Leave,
    // Only a socket is removed (checked without following a link).
    RemoveSocket,
    // A socket that no live socket is bound to is removed; one in use stays,
    // so that the publish fails and says so.
    RemoveUnusedSocket,
};

// Whether a live socket is bound to `path`, by the kernel's table of Unix
// sockets. A table that cannot be opened lists nothing; one that fails
// half-way through reading counts as listing the path, so that a socket
// in use is never removed.
bool isBoundByLiveSocket(const std::string &path);
// Whether a listing in the format of /proc/net/unix names `path` as bound:
// a line ends with a blank and the path.
bool listsBoundPath(std::istream &listing, const std::string &path);

// A new AF_UNIX socket of `type` (SOCK_STREAM, ...; flags such as
// SOCK_NONBLOCK may be or-ed in).
UniqueFd openSocket(int type);

// listen() with the caller's backlog.
int listenSocket(int fd, int backlog);

// Accepts one peer of the listening `fd`, close-on-exec (more flags, such
// as SOCK_NONBLOCK, may be given), retrying when interrupted.
UniqueFd acceptPeer(int fd, int flags = 0);

// Whether an accept error says nothing about the listener (a peer that gave
// up, a wake-up without a connection): the next accept may follow at once.
// Any other error waits kAcceptBackoff.
bool acceptErrorPasses(int error);

// Bounds each send on `fd` to `milliseconds` (SO_SNDTIMEO): a peer that
// stops reading makes the send fail with EAGAIN instead of blocking for
// good.
int setSendTimeout(int fd, int milliseconds);

} // namespace vexa::unixsocket
