/*
 * Builds the path of a bridge socket inside the container's socket folder, but only for a user
 * name that the password database maps to our real uid. Each refusal is logged and printed to
 * standard error and gives an empty path.
 */
#include "SocketPath.h"

#include "SysLog.h"
#include "UserIdentity.h"

#include <cstdio>
#include <unistd.h>

namespace vexa::bridge {

namespace {

// The user's uid in the password database, our real uid, the user's name; in
// the log and on standard error.
constexpr char kUidMismatch[] = "User name doesn't match uid, pwd->pw_uid = %d, getuid = %d,myUserName = %s";

} // namespace

std::string socketPath(const char *name)
{
    return socketPathFor(vexa::UserIdentity::getUserName().toUtf8(), getuid(), name);
}

std::string socketPathFor(const QByteArray &userName, uid_t realUid, const char *name)
{
    // An empty name is reported but not refused here; the password lookup that follows decides.
    if (userName.isEmpty()) {
        vexa::SysLog::log(LOG_ERR, "userName is empty.");
        fprintf(stderr, "userName is empty.\n");
    }
    const UserIdentity::PasswdEntry entry = UserIdentity::lookupPasswd(userName);
    if (!entry.found) {
        vexa::SysLog::log(LOG_DEBUG, "getpwnam_r error,userName = %s", userName.constData());
        fprintf(stderr, "getpwnam_r error,userName = %s\n", userName.constData());
        return {};
    }
    // A name that belongs to another account gives no path, so no bridge serves in a folder that
    // is not ours.
    if (entry.uid != realUid) {
        vexa::SysLog::log(LOG_DEBUG, kUidMismatch, static_cast<int>(entry.uid), static_cast<int>(realUid),
                          userName.constData());
        fprintf(stderr, kUidMismatch, static_cast<int>(entry.uid), static_cast<int>(realUid),
                userName.constData());
        // The shared format has no newline, so standard error gets one on its own.
        fputc('\n', stderr);
        return {};
    }
    // The container folder is built from the uid as a number and the user name; the socket name is
    // appended after a "/".
    return UserIdentity::containerSocketsPath(QString::number(realUid), QString::fromUtf8(userName))
               .toUtf8()
               .toStdString()
        + "/" + name;
}

} // namespace vexa::bridge
