#include "PeerRule.h"

#include "AccountFacts.h"
#include "LogThrottle.h"
#include "PeerCredentials.h"
#include "SysLog.h"
#include "UserIdentity.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa {

namespace {

constexpr PeerVerdict kServed{PeerVerdict::Kind::Served, 0};
constexpr PeerVerdict kAnotherAccount{PeerVerdict::Kind::AnotherAccount, 0};

PeerVerdict notLookedUp(int error)
{
    return {PeerVerdict::Kind::NotLookedUp, error};
}

// A refusal's line, thinned out by `throttle` where the caller has one;
// each format is its own cause.
template <class... Args>
void logRefusal(LogThrottle *throttle, const char *format, Args... args)
{
    if (throttle)
        throttle->log(LOG_ERR, format, format, args...);
    else
        SysLog::log(LOG_ERR, format, args...);
}

} // namespace

// The peer's user namespace would tell whose a mapped uid is as well, but
// its owner can only be read with ptrace rights over the peer (which the
// user has over no process of the container's) and through a pid that may
// have been reused since the connect; the files say it without either.
PeerVerdict judgePeer(uid_t peerUid, uid_t ownUid, const AccountFacts &facts)
{
    if (peerUid == ownUid || peerUid == 0)
        return kServed;
    const UserIdentity::PasswdEntry entry = facts.byUid(peerUid);
    if (entry.error)
        return notLookedUp(entry.error);
    if (entry.found)
        return kAnotherAccount;

    // No entry: the container's, unless another person's range holds it.
    std::string subuid;
    if (const int rc = facts.readFile("/etc/subuid", &subuid)) {
        if (rc == -ENOENT)
            return kServed;
        return notLookedUp(-rc);
    }
    bool spanRead = false;
    PeopleUids people;
    for (const SubordinateRange &range : parseSubordinateRanges(subuid)) {
        if (!range.holds(peerUid))
            continue;
        uid_t owner = 0;
        if (!ownerUid(range.owner, &owner)) {
            const UserIdentity::PasswdEntry named = facts.byName(QByteArray::fromStdString(range.owner));
            if (named.error)
                return notLookedUp(named.error);
            if (!named.found)
                continue; // a name the password database does not know is no one's
            owner = named.uid;
        }
        if (owner == 0 || owner == ownUid)
            continue;
        if (!spanRead) {
            std::string loginDefs;
            const int rc = facts.readFile("/etc/login.defs", &loginDefs);
            if (rc != 0 && rc != -ENOENT)
                return notLookedUp(-rc);
            people = parsePeopleUids(loginDefs);
            spanRead = true;
        }
        if (people.holds(owner))
            return kAnotherAccount;
    }
    return kServed;
}

bool admitPeer(int fd, const std::string &socketName, LogThrottle *throttle, const AccountFacts *facts)
{
    PeerCredentials peer;
    if (const int error = peerCredentials(fd, &peer)) {
        SysLog::log(LOG_ERR, "Refused a peer on %s: its credentials cannot be read (%s)", socketName.c_str(),
                    std::strerror(-error));
        return false;
    }
    const PeerVerdict verdict = judgePeer(peer.uid, ::getuid(), facts ? *facts : AccountFacts::host());
    const unsigned uid = static_cast<unsigned>(peer.uid);
    const int pid = static_cast<int>(peer.pid);
    switch (verdict.kind) {
    case PeerVerdict::Kind::Served:
        return true;
    case PeerVerdict::Kind::AnotherAccount:
        logRefusal(throttle, "Refused a peer on %s: uid %u (pid %d) is another account", socketName.c_str(), uid,
                   pid);
        return false;
    case PeerVerdict::Kind::NotLookedUp:
        logRefusal(throttle, "Refused a peer on %s: uid %u (pid %d) cannot be looked up (%s)", socketName.c_str(),
                   uid, pid, std::strerror(verdict.error));
        return false;
    }
    return false;
}

void logRefusedOverCap(LogThrottle &throttle, const std::string &socketName, std::size_t open)
{
    static constexpr char kFull[] = "Refused a connection on %s: %zu connections are open already";
    throttle.log(LOG_ERR, kFull, kFull, socketName.c_str(), open);
}

bool warnIfSocketFolderOpen(const std::string &path)
{
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || !(status.st_mode & S_IXOTH))
        return false;
    SysLog::log(LOG_WARNING, "Socket folder %s can be searched by other accounts (mode %04o)", path.c_str(),
                static_cast<unsigned>(status.st_mode & 07777));
    return true;
}

} // namespace vexa
