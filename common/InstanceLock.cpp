#include "InstanceLock.h"

#include "SysLog.h"
#include "UniqueFd.h"
#include "UserIdentity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vexa {

namespace {

constexpr int kFileFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;

// The folder as the settings want it, and the file opened in it: the
// descriptor, or -1 with the outcome in `failure` and errno saying why.
int openLockFile(const InstanceLock::Settings &settings, InstanceLock::Outcome &failure)
{
    using Folder = InstanceLock::Folder;
    const QByteArray path = InstanceLock::path(settings);
    failure = InstanceLock::Outcome::NotOpened;

    switch (settings.folder) {
    case Folder::Make:
        if (::mkdir(settings.directory.constData(), 0700) != 0 && errno != EEXIST)
            perror("mkdir lock directory");
        return ::open(path.constData(), kFileFlags, settings.mode);

    case Folder::MakeWithParents: {
        const QString directory = QFile::decodeName(settings.directory);
        int made = ENOENT;
        if (!QFileInfo::exists(directory)) {
            // Only the last folder is the lock's own and private; the parents
            // are made as mkpath makes them.
            if (QDir().mkpath(QFileInfo(directory).absolutePath()) && ::mkdir(settings.directory.constData(), 0700) != 0)
                made = errno;
        }
        if (!QFileInfo::exists(directory)) {
            failure = InstanceLock::Outcome::NoFolder;
            errno = made;
            return -1;
        }
        return ::open(path.constData(), kFileFlags, settings.mode);
    }

    case Folder::MakeOursAndPrivate: {
        // One of ours left open to others by an earlier version is closed to
        // them too. The folder is checked and changed through one handle, so
        // nothing put in its place meanwhile is touched.
        ::mkdir(settings.directory.constData(), 0700);
        const UniqueFd folder(
            ::open(settings.directory.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status;
        failure = InstanceLock::Outcome::NoFolder;
        if (!folder.valid() || ::fstat(folder.get(), &status) != 0)
            return -1;
        if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
            errno = S_ISDIR(status.st_mode) ? EPERM : ENOTDIR;
            return -1;
        }
        if ((status.st_mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0)
            return -1;
        failure = InstanceLock::Outcome::NotOpened;
        return ::openat(folder.get(), settings.fileName.constData(), kFileFlags, settings.mode);
    }
    }
    return -1;
}

} // namespace

QByteArray InstanceLock::homeDirectory(const QByteArray &userName, const EnvGetter &env)
{
    const char *home = env("HOME");
    if (home)
        return QByteArray(home);
    return "/home/" + userName;
}

InstanceLock::Settings InstanceLock::userLock(const QByteArray &home, const char *program)
{
    Settings settings;
    settings.directory = home + "/.vexa";
    settings.fileName = QByteArray(program) + ".lock";
    settings.mode = 0600;
    settings.folder = Folder::Make;
    settings.tries = 5;
    settings.retryWhileHeld = false;
    settings.pathLimit = kUserLockPathLimit;
    return settings;
}

InstanceLock::Settings InstanceLock::userLock(const char *program)
{
    const QByteArray user = UserIdentity::getUserName().toUtf8();
    return userLock(homeDirectory(user, [](const char *name) { return std::getenv(name); }), program);
}

QByteArray InstanceLock::path(const Settings &settings)
{
    return settings.directory + "/" + settings.fileName;
}

InstanceLock::~InstanceLock()
{
    release();
}

InstanceLock::Outcome InstanceLock::acquire(const Settings &settings)
{
    release();
    m_keptForParent = false;
    const QByteArray fullPath = path(settings);
    if (settings.pathLimit > 0 && fullPath.size() > settings.pathLimit) {
        SysLog::log(LOG_ERR, "Lock file path is too long: %s", fullPath.constData());
        m_error = ENAMETOOLONG;
        return Outcome::PathTooLong;
    }

    Outcome failure = Outcome::NotOpened;
    UniqueFd file(openLockFile(settings, failure));
    if (!file.valid()) {
        m_error = errno;
        return failure;
    }
    if (::fchmod(file.get(), settings.mode) != 0 && settings.modeMustHold) {
        m_error = errno;
        return Outcome::NotOpened;
    }

    for (int attempt = 0; attempt < settings.tries; ++attempt) {
        if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) {
            m_error = 0;
            m_fd = std::move(file);
            return Outcome::Taken;
        }
        m_error = errno;
        if (m_error == EBADF || m_error == EINVAL || (m_error == EWOULDBLOCK && !settings.retryWhileHeld))
            break;
        if (settings.afterFailedTry)
            settings.afterFailedTry();
        std::this_thread::sleep_for(settings.pause);
    }
    // Only a holder makes flock say EWOULDBLOCK: anything else is a lock
    // that could not be taken, with nobody else holding it.
    return m_error == EWOULDBLOCK ? Outcome::Held : Outcome::NotLocked;
}

void InstanceLock::release()
{
    if (!m_fd.valid())
        return;
    if (!m_keptForParent)
        ::flock(m_fd.get(), LOCK_UN);
    m_fd.reset();
}

} // namespace vexa
