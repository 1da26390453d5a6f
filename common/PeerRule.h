#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <sys/types.h>

// Who may talk to a socket the container reaches. The sockets keep the wide
// modes the container's side needs (it runs under other user ids), so the
// folder is the only other barrier, and that folder is not ours to make
// tight. Every accept on such a socket therefore looks at the peer the
// kernel vouches for (SO_PEERCRED): the user's own uid, root, and the uids
// that have no entry in the password database (those the container's side
// is mapped to) are served; an account the password database names is
// another local user, and is refused before a byte of it is read.
namespace vexa {

class LogThrottle;

// Whether the password database names `uid` as an account.
using NamesAccount = std::function<bool(uid_t uid)>;

// The rule itself: whether a peer of `peerUid` may talk to a program that
// runs as `ownUid`. An empty `namesAccount` asks the password database
// (UserIdentity::lookupPasswd).
bool peerMayConnect(uid_t peerUid, uid_t ownUid, const NamesAccount &namesAccount = {});

// For an accept site: whether the peer of the freshly accepted `fd` may
// stay. When it may not, one LOG_ERR line names the socket (`socketName`,
// as the caller calls it), the uid and the pid, and the caller closes the
// connection before reading anything from it. A peer whose credentials
// cannot be read is refused too. With a `throttle`, the refusal lines of a
// flood are thinned out by it.
bool admitPeer(int fd, const std::string &socketName, LogThrottle *throttle = nullptr,
               const NamesAccount &namesAccount = {});

// For an accept site at its cap on live connections: the one line every
// socket writes for a connection it refuses there (LOG_ERR, naming the
// socket and how many are `open`), thinned out by `throttle`. The caller
// closes the connection before reading anything from it.
void logRefusedOverCap(LogThrottle &throttle, const std::string &socketName, std::size_t open);

// For a daemon's start: when other accounts can search the socket folder at
// `path`, says so in one LOG_WARNING line with its mode (the mode is not
// ours to change; the peer rule keeps them out). True when it warned.
bool warnIfSocketFolderOpen(const std::string &path);

} // namespace vexa
