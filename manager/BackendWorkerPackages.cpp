#include "BackendWorker.h"

#include "GetFunction.h"
#include "SysLog.h"
#include "Utils.h"

#include "FdIo.h"
#include "NoFollow.h"
#include "UniqueFd.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Installing and removing packages in the container.

namespace vexa::manager {

using vexa::UniqueFd;
namespace nofollow = vexa::nofollow;

namespace {

// The library's entry points, as it exports them.
using UninstallApp = bool (*)(const char *pkgName);
using InstallApp = bool (*)(const char *fileName, const char *appName, const char *pkgName);

// Only the last path component names the copy handed to the container: the
// container looks for it in its own folder, and a name that walks out of
// that folder must not reach the file system.
bool isPlainFileName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..");
}

// The largest package taken. Real packages run to a few GiB; 4 GiB, the most
// a zip archive without its 64-bit extension holds, leaves room for every
// one of them, while a wrong path (a disk image, a file that grows while it
// is copied) cannot fill the container's disk.
constexpr off_t kMaxPackageBytes = off_t(4) << 30;

// Copies `size` bytes of the package open at `source` to `name` in the
// container's folder `folder`: what the file held when it was looked at,
// however it grows meanwhile. The copy keeps the source's permissions but
// for writing by others: the container reads it under its own user ids, and
// nobody else may swap it.
bool copyPackage(int source, off_t size, mode_t mode, int folder, const std::string &name)
{
    const auto fill = [source, size](int out) {
        char buffer[64 * 1024];
        for (off_t left = size; left > 0;) {
            const ssize_t got = ::read(source, buffer, size_t(std::min<off_t>(left, sizeof(buffer))));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return -errno;
            if (got == 0)
                break;
            if (const int error = vexa::writeAll(out, buffer, size_t(got)))
                return error;
            left -= got;
        }
        return 0;
    };
    return nofollow::replaceFile(folder, name, fill, mode & 0755) == 0;
}

} // namespace

bool BackendWorker::installApp(QString filePath, QString pkgName, QString appName)
{
    const auto finish = [](bool result) {
        vexa::SysLog::log(LOG_DEBUG, "%s",
                          result ? "BackendWorker::installApp success" : "BackendWorker::installApp failed");
        return result;
    };
    if (filePath.isEmpty() || !hasEnvBootcompleted())
        return finish(false);
    const QByteArray path = filePath.toUtf8();
    if (!QFile::exists(filePath)) {
        vexa::SysLog::log(LOG_ERR, "[BackendWorker][%s] file(%s) isn't exist!", "installApp", path.constData());
        return finish(false);
    }
    const QString fileName = filePath.mid(filePath.lastIndexOf(QLatin1Char('/')) + 1);
    if (!isPlainFileName(fileName)) {
        vexa::SysLog::log(LOG_ERR, "[BackendWorker][%s] file(%s) has no usable file name!", "installApp",
                          path.constData());
        return finish(false);
    }
    // Only a regular file is a package. The open neither waits for a writer
    // (a pipe would hold this thread, and every later command, for good) nor
    // follows a link at the name; what it opened is then looked at.
    const int opened = ::open(QFile::encodeName(filePath).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    const int openError = errno;
    UniqueFd source(opened);
    struct stat status;
    if (!source.valid() && openError != ELOOP) {
        vexa::SysLog::log(LOG_ERR, "[BackendWorker][%s] open file(%s) failed: %s", "installApp", path.constData(),
                          std::strerror(openError));
        return finish(false);
    }
    if (!source.valid() || ::fstat(source.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        vexa::SysLog::log(LOG_ERR, "[BackendWorker][%s] file(%s) isn't a regular file!", "installApp",
                          path.constData());
        return finish(false);
    }
    if (status.st_size > kMaxPackageBytes) {
        vexa::SysLog::log(LOG_ERR, "[BackendWorker][%s] file(%s) is larger than %lld bytes!", "installApp",
                          path.constData(), static_cast<long long>(kMaxPackageBytes));
        return finish(false);
    }
    // The container writes its data/local/tmp itself: the copy goes in by
    // the walk that never follows a link, and replaces whatever stands at
    // the name instead of writing through it.
    const QString containerDir = Utils::containerPath();
    const std::string name = QFile::encodeName(fileName).toStdString();
    UniqueFd container(nofollow::openTrustedFolder(QFile::encodeName(containerDir).toStdString()));
    UniqueFd folder(container.valid() ? nofollow::openFolder(container.get(), "data/local/tmp") : container.get());
    if (!folder.valid() || !copyPackage(source.get(), status.st_size, status.st_mode, folder.get(), name)) {
        vexa::SysLog::log(LOG_ERR, "[BackendWorker][%s] copy file(%s) failed!", "installApp", path.constData());
        return finish(false);
    }

    GetFunction library("install_app");
    if (library.load() != Lookup::Found) {
        library.unload();
        nofollow::removeFile(folder.get(), name);
        return finish(false);
    }
    // The bare name: the container finds the copy in its own /data/local/tmp.
    const bool result = library.function<InstallApp>()(fileName.toUtf8().constData(), appName.toUtf8().constData(),
                                                       pkgName.toUtf8().constData());
    library.unload();
    return finish(result);
}

bool BackendWorker::uninstallApp(QString pkgName)
{
    bool result = false;
    if (!pkgName.isEmpty() && hasEnvBootcompleted()) {
        GetFunction library("uninstall_app");
        if (library.load() == Lookup::Found)
            result = library.function<UninstallApp>()(pkgName.toUtf8().constData());
    }
    vexa::SysLog::log(LOG_DEBUG, "%s",
                      result ? "BackendWorker::uninstallApp success" : "BackendWorker::uninstallApp failed");
    return result;
}
} // namespace vexa::manager
