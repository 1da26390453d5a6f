#include "LockFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa {
namespace LockFile {

bool prepareDirectory(const QString &directory)
{
    if (!QFileInfo::exists(directory)) {
        const QString parent = QFileInfo(directory).absolutePath();
        // The lock is nobody else's business: the folder is the user's alone.
        if (QDir().mkpath(parent))
            ::mkdir(QFile::encodeName(directory).constData(), 0700);
    }
    return QFileInfo::exists(directory);
}

int lockFile(const QByteArray &path)
{
    // Never through a link someone planted at the lock's name.
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return -1;
    if (::fchmod(fd, 0644) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace LockFile
} // namespace vexa
