#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

// Who may talk to a socket the container reaches. The sockets keep the wide
// modes the container's side needs (it runs under other user ids), so the
// folder is the only other barrier, and that folder is not ours to make
// tight. Every accept on such a socket therefore looks at the peer the
// kernel vouches for (SO_PEERCRED): the user's own uid, root, and the uids
// the container's side is mapped to are served; another local account is
// refused before a byte of it is read.
//
// The container's uids are those with no password entry that no other
// person owns. A person may own such uids too: the shadow tools give every
// new account a subordinate range (/etc/subuid), and newuidmap lets it run
// processes under those uids. A uid inside a range of another person's
// account (a uid within UID_MIN .. UID_MAX of /etc/login.defs) is that
// person's; the ranges of root, of the user and of system accounts stay the
// container's, since its daemon may map any of them. A lookup that fails
// says nothing about whose the uid is, and refuses.
namespace vexa {

struct AccountFacts;
class LogThrottle;

// What the rule made of a peer.
struct PeerVerdict
{
    enum class Kind
    {
        Served,
        AnotherAccount,
        NotLookedUp, // a lookup failed: `error` says why
    };
    Kind kind = Kind::Served;
    int error = 0;
};

// The rule itself: what a peer of `peerUid` gets from a program that runs
// as `ownUid`, with what `facts` says of the host. The files are read only
// for a uid that has no password entry.
PeerVerdict judgePeer(uid_t peerUid, uid_t ownUid, const AccountFacts &facts);

// For an accept site: whether the peer of the freshly accepted `fd` may
// stay. When it may not, one LOG_ERR line names the socket (`socketName`,
// as the caller calls it), the uid, the pid and why, and the caller closes
// the connection before reading anything from it. A peer whose credentials
// cannot be read is refused too. With a `throttle`, the refusal lines of a
// flood are thinned out by it. `facts` are the host's own unless given.
bool admitPeer(int fd, const std::string &socketName, LogThrottle *throttle = nullptr,
               const AccountFacts *facts = nullptr);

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
