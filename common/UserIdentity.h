#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <sys/types.h>

namespace vexa {

// Who the desktop user is, and the names every program derives from that:
// the container's name, its folder on the host and the shared data folder.
// Every program of the system builds this in, so that all of them agree on
// the container they belong to.
class UserIdentity
{
public:
    UserIdentity() = delete;

    // One answer of the password database. A lookup that failed (a
    // descriptor limit, an unreachable directory service) is not "no such
    // account": it has `error` set and says nothing about the account.
    struct PasswdEntry
    {
        bool found = false;
        QByteArray name;
        QByteArray shell;
        uid_t uid = static_cast<uid_t>(-1);
        int error = 0; // errno of a lookup that failed, else 0
    };

    // Reads an environment variable; an unset one reads as empty.
    using EnvGetter = std::function<QByteArray(const char *name)>;

    // The real uid as decimal text.
    static QString getUid();
    // The password-database name of the real uid, with the fallbacks of
    // userNameFrom().
    static QString getUserName();
    // The login shell of the real uid; "" when the lookup fails.
    static QString getShellProgram();

    // "vexa-<uid>-<user>" of this process's own identity.
    static QString containerName();
    // "vexa-<uid>-<user>" for the given uid (decimal text) and user name: the
    // one place the name is built.
    static QString containerName(const QString &uid, const QString &userName);
    // "/var/lib/vexa/vexa-<uid>-<user>"
    static QString containerPath();
    static QString containerPath(const QString &uid, const QString &userName);
    // The folder of every socket between the host and the container,
    // "/var/lib/vexa/vexa-<uid>-<user>/sockets".
    static QString containerSocketsPath();
    static QString containerSocketsPath(const QString &uid, const QString &userName);
    // "/var/lib/vexa/data/vexa-<uid>-<user>/", which holds the links to the
    // user's folders.
    static QString sharedDataPath();
    static QString sharedDataPath(const QString &uid, const QString &userName);

    // The scratch buffer size sysconf() suggests for getpwuid_r().
    static size_t passwdBufferSize();
    // Looks the uid up with getpwuid_r(), starting with a buffer of
    // initialBufferSize bytes and growing it while the entry does not fit
    // (up to 1 MiB; past that the lookup fails with ERANGE).
    static PasswdEntry lookupPasswd(uid_t uid, size_t initialBufferSize = passwdBufferSize());
    // The same for a user name, with getpwnam_r().
    static PasswdEntry lookupPasswd(const QByteArray &name, size_t initialBufferSize = passwdBufferSize());
    // The user name from a lookup result: the entry's name, else the
    // environment's USER, else USERNAME, else the uid in decimal.
    static QString userNameFrom(const PasswdEntry &entry, uid_t uid, const EnvGetter &env);
};

} // namespace vexa
