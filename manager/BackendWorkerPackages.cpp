#include "BackendWorker.h"

#include "GetFunction.h"
#include "ManagerLogTexts.h"
#include "SysLog.h"
#include "Utils.h"

#include "NoFollow.h"
#include "UniqueFd.h"

#include <QFile>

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

// Copies the package at source to `name` in the container's folder `folder`.
// The copy keeps the source's permissions but for writing by others: the
// container reads it under its own user ids, and nobody else may swap it.
bool copyPackage(const QString &source, int folder, const std::string &name)
{
    UniqueFd in(::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC));
    struct stat status;
    if (!in.valid() || ::fstat(in.get(), &status) != 0)
        return false;
    return nofollow::copyFile(in.get(), folder, name, status.st_mode & 0755) == 0;
}

} // namespace

bool BackendWorker::installApp(QString filePath, QString pkgName, QString appName)
{
    const auto finish = [](bool result) {
        vexa::SysLog::log(LOG_DEBUG, "%s", result ? logtext::kInstalled : logtext::kInstallFailed);
        return result;
    };
    if (filePath.isEmpty() || !hasEnvBootcompleted())
        return finish(false);
    const QByteArray path = filePath.toUtf8();
    if (!QFile::exists(filePath)) {
        vexa::SysLog::log(LOG_ERR, logtext::kPackageMissing, "installApp", path.constData());
        return finish(false);
    }
    const QString fileName = filePath.mid(filePath.lastIndexOf(QLatin1Char('/')) + 1);
    if (!isPlainFileName(fileName)) {
        vexa::SysLog::log(LOG_ERR, logtext::kPackageNameUnusable, "installApp", path.constData());
        return finish(false);
    }
    // The container writes its data/local/tmp itself: the copy goes in by
    // the walk that never follows a link, and replaces whatever stands at
    // the name instead of writing through it.
    const QString containerDir = Utils::containerPath();
    const std::string name = QFile::encodeName(fileName).toStdString();
    UniqueFd container(nofollow::openTrustedFolder(QFile::encodeName(containerDir).toStdString()));
    UniqueFd folder(container.valid() ? nofollow::openFolder(container.get(), "data/local/tmp") : container.get());
    if (!folder.valid() || !copyPackage(filePath, folder.get(), name)) {
        vexa::SysLog::log(LOG_ERR, logtext::kPackageCopyFailed, "installApp", path.constData());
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
    vexa::SysLog::log(LOG_DEBUG, "%s", result ? logtext::kUninstalled : logtext::kUninstallFailed);
    return result;
}
} // namespace vexa::manager
