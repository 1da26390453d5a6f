#include "PeerRule.h"

#include "LogThrottle.h"
#include "PeerCredentials.h"
#include "SysLog.h"
#include "UserIdentity.h"

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa {

bool peerMayConnect(uid_t peerUid, uid_t ownUid, const NamesAccount &namesAccount)
{
    if (peerUid == ownUid || peerUid == 0)
        return true;
    if (namesAccount)
        return !namesAccount(peerUid);
    return !UserIdentity::lookupPasswd(peerUid).found;
}

bool admitPeer(int fd, const std::string &socketName, LogThrottle *throttle, const NamesAccount &namesAccount)
{
    PeerCredentials peer;
    if (const int error = peerCredentials(fd, &peer)) {
        SysLog::log(LOG_ERR, "Refused a peer on %s: its credentials cannot be read (%s)", socketName.c_str(),
                    std::strerror(-error));
        return false;
    }
    if (peerMayConnect(peer.uid, ::getuid(), namesAccount))
        return true;
    static constexpr char kRefused[] = "Refused a peer on %s: uid %u (pid %d) is another account";
    if (throttle)
        throttle->log(LOG_ERR, kRefused, kRefused, socketName.c_str(), static_cast<unsigned>(peer.uid),
                      static_cast<int>(peer.pid));
    else
        SysLog::log(LOG_ERR, kRefused, socketName.c_str(), static_cast<unsigned>(peer.uid),
                    static_cast<int>(peer.pid));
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
