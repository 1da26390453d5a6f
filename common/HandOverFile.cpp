/*
 * Finds where the environment hand-over file lies and opens it for reading only once its owner and
 * mode pass. path() takes the runtime folder when lstat() shows it private to the user, and the
 * shared path otherwise. openForReading() opens without following links or blocking, then checks
 * fstat() of the descriptor with isTrusted().
 */
#include "HandOverFile.h"

#include "UniqueFd.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace vexa {

bool HandOverFile::isPrivateFolder(const struct stat &status, uid_t user)
{
    return S_ISDIR(status.st_mode) && status.st_uid == user && (status.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

QByteArray HandOverFile::path(const char *runtimeDir, uid_t user)
{
    struct stat status;
    // A relative path, or a link to a folder (lstat() reports the link itself), falls back to the
    // shared path.
    if (runtimeDir && runtimeDir[0] == '/' && ::lstat(runtimeDir, &status) == 0 && isPrivateFolder(status, user)) {
        QByteArray folder(runtimeDir);
        // Trailing slashes are trimmed, so "/run/x//" gives "/run/x/olvex-vexa-env"; a lone "/" is
        // kept.
        while (folder.size() > 1 && folder.endsWith('/'))
            folder.chop(1);
        return folder + '/' + kName;
    }
    return QByteArray(kSharedPath);
}

QByteArray HandOverFile::path()
{
    return path(std::getenv("XDG_RUNTIME_DIR"), ::geteuid());
}

bool HandOverFile::isTrusted(const struct stat &status, uid_t user)
{
    return S_ISREG(status.st_mode) && (status.st_uid == user || status.st_uid == 0) &&
           (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int HandOverFile::openForReading(const char *path, uid_t user)
{
    UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return -errno;
    struct stat status;
    // Checking the open descriptor, not the path, means the file checked is the file that will be
    // read.
    if (::fstat(fd.get(), &status) != 0)
        return -errno;
    if (!isTrusted(status, user))
        return -EPERM;
    return fd.release();
}

} // namespace vexa
