#include "InstanceLock.h"

#include "UserIdentity.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

QByteArray InstanceLock::homeDirectory(const QByteArray &userName, const EnvGetter &env)
{
    const char *home = env("HOME");
    if (home)
        return QByteArray(home);
    return "/home/" + userName;
}

QByteArray InstanceLock::lockDirectory(const QByteArray &home)
{
    return home + "/.vexa";
}

QByteArray InstanceLock::lockPath(const QByteArray &home, const char *program)
{
    return lockDirectory(home) + "/" + program + ".lock";
}

InstanceLock::~InstanceLock()
{
    release();
}

bool InstanceLock::acquire(const char *program, const char *retryMessage)
{
    const QByteArray user = UserIdentity::getUserName().toUtf8();
    const QByteArray home = homeDirectory(user, [](const char *name) { return std::getenv(name); });
    return acquireAt(lockDirectory(home), lockPath(home, program), retryMessage);
}

bool InstanceLock::acquireAt(const QByteArray &directory, const QByteArray &path,
                             const char *retryMessage)
{
    release();
    // A path cut to fit would name another file, and the lock taken there
    // would keep out nobody.
    if (path.size() > kPathLimit) {
        syslog(LOG_ERR, "Lock file path is too long: %s", path.constData());
        return false;
    }
    // The lock folder and file are private to the user: a world-writable lock
    // would let anyone hold it and keep the bridge from starting. The file is
    // never opened through a link someone planted.
    if (mkdir(directory.constData(), 0700) != 0 && errno != EEXIST)
        perror("mkdir lock directory");
    m_fd = open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_fd < 0)
        return false;
    fchmod(m_fd, 0600);

    for (int attempt = 0; attempt < 5; ++attempt) {
        if (flock(m_fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        const int error = errno;
        if (error == EBADF || error == EWOULDBLOCK || error == EINVAL)
            break;
        if (retryMessage) {
            printf("%s\n", retryMessage);
            fflush(stdout);
        }
        sleep(1);
    }
    close(m_fd);
    m_fd = -1;
    return false;
}

void InstanceLock::release()
{
    if (m_fd < 0)
        return;
    flock(m_fd, LOCK_UN);
    close(m_fd);
    m_fd = -1;
}
