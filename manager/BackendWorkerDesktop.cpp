#include "BackendWorker.h"

#include "AppIcon.h"
#include "DesktopEntry.h"
#include "FileWriter.h"
#include "SysLog.h"
#include "Utils.h"

#include "NoFollow.h"
#include "UniqueFd.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// The desktop entries and icons of the container's applications.

namespace vexa::manager {

using vexa::UniqueFd;
namespace nofollow = vexa::nofollow;

namespace {

// Entries are executable, as launchers like them, but writable by the user
// alone: whoever can write an entry chooses what the user runs.
const mode_t kEntryMode = 0755;

// One of the desktop's folders in the user's home, made (one level) when it
// is missing: its handle, or minus errno.
UniqueFd openHomeFolder(const QString &path)
{
    if (!QFileInfo::exists(path))
        QDir().mkdir(path);
    return UniqueFd(nofollow::openTrustedFolder(QFile::encodeName(path).toStdString()));
}

// Removes `name` from the folder open at `folder`; a failure is said in
// Qt's critical log with the path and `what`.
void removeNamed(int folder, const QString &folderPath, const QString &name, const char *what)
{
    if (::unlinkat(folder, QFile::encodeName(name).constData(), 0) != 0 && errno != ENOENT)
        qCritical().noquote() << what << folderPath + QLatin1Char('/') + name;
}

} // namespace

// Package names reach the desktop's folders as file names: only a name
// of dot-separated letters, digits and '_', with at least one dot, does.
bool BackendWorker::isUsablePackageName(const QString &pkgName, const char *what)
{
    if (DesktopEntry::isPackageName(pkgName))
        return true;
    badInput.log(LOG_ERR, "invalid package name", "[BackendWorker] %s failed! package name(%s) isn't valid!", what,
                 pkgName.toUtf8().constData());
    return false;
}

bool BackendWorker::isOurEntry(int folder, const QString &pkgName, const char *what, bool missingIsOurs)
{
    switch (DesktopEntry::holder(folder, pkgName)) {
    case DesktopEntry::Holder::Us:
        return true;
    case DesktopEntry::Holder::Nobody:
        return missingIsOurs;
    case DesktopEntry::Holder::Someone:
        break;
    }
    badInput.log(LOG_ERR, std::string("desktop entry not ours: ") + what,
                 "[BackendWorker] %s failed! desktop file(%s) isn't ours, left alone!", what,
                 QFile::encodeName(DesktopEntry::path(QDir::homePath(), pkgName)).constData());
    return false;
}

void BackendWorker::updateDekstopAndIcon(QString pkgName, QString appName, QString appNameZh, QString version)
{
    vexa::SysLog::log(LOG_DEBUG, "[%s] pkgName:'%s', appName:'%s', version:'%s'", "updateDekstopAndIcon",
                      pkgName.toUtf8().constData(), appName.toUtf8().constData(), version.toUtf8().constData());
    // The icon goes with the entry: none where the entry is not ours or
    // could not be written.
    if (generateDesktop(pkgName, appName, appNameZh, version))
        generateIcon(pkgName);
}

void BackendWorker::removeDekstopAndIcon(QString appName)
{
    // The argument is the package name the container reported.
    const QString &pkgName = appName;
    if (!isUsablePackageName(pkgName, "remove desktop and icon"))
        return;
    const QString home = QDir::homePath();
    const QString entries = DesktopEntry::folder(home);
    UniqueFd entryFolder(nofollow::openTrustedFolder(QFile::encodeName(entries).toStdString()));
    if (!entryFolder.valid() || !isOurEntry(entryFolder.get(), pkgName, "remove desktop and icon", false))
        return;
    const QString icons = AppIcon::folder(home);
    UniqueFd iconFolder(nofollow::openTrustedFolder(QFile::encodeName(icons).toStdString()));
    // The SVG icon goes too: nothing else would ever remove it.
    if (iconFolder.valid()) {
        for (const QString &icon : {pkgName + QStringLiteral(".png"), pkgName + QStringLiteral(".svg")})
            removeNamed(iconFolder.get(), icons, icon, "Failed to remove icon file:");
    }
    removeNamed(entryFolder.get(), entries, DesktopEntry::fileName(pkgName), "Failed to remove desktop file:");
}

bool BackendWorker::generateDesktop(QString pkgName, QString application, QString applicationZh, QString version)
{
    if (pkgName.isEmpty() || !isUsablePackageName(pkgName, "generate desktop"))
        return false;
    const QString home = QDir::homePath();
    const QString entries = DesktopEntry::folder(home);
    UniqueFd folder(openHomeFolder(entries));
    if (!folder.valid() || !isOurEntry(folder.get(), pkgName, "generate desktop", true))
        return false;
    // Written beside and renamed into place: the desktop's menu watches the
    // folder and must never read half an entry. The format is UTF-8
    // whatever the locale.
    const QByteArray text = DesktopEntry::text(home, pkgName, application, applicationZh, version).toUtf8();
    return vexa::FileWriter::writeAt(folder.get(), entries, DesktopEntry::fileName(pkgName), text, kEntryMode);
}

void BackendWorker::generateIcon(QString pkgName)
{
    if (pkgName.isEmpty() || !isUsablePackageName(pkgName, "generate app icon"))
        return;
    const QString home = QDir::homePath();
    {
        UniqueFd entries(nofollow::openTrustedFolder(QFile::encodeName(DesktopEntry::folder(home)).toStdString()));
        if (!entries.valid() || !isOurEntry(entries.get(), pkgName, "generate app icon", false))
            return;
    }
    const QString icons = AppIcon::folder(home);
    UniqueFd iconFolder(openHomeFolder(icons));
    if (!iconFolder.valid())
        return;
    const QString png = pkgName + QStringLiteral(".png");
    const QString svg = pkgName + QStringLiteral(".svg");
    const QString containerDir = Utils::containerPath(uid, userName);
    const QString relative = QStringLiteral("data/local/icons/%1.png").arg(pkgName);
    const QByteArray containerPath = (containerDir + QLatin1Char('/') + relative).toUtf8();
    const auto missing = [&containerPath]() {
        vexa::SysLog::log(LOG_ERR, "[BackendWorker] generate app icon failed! icon file(%s) isn't exist!",
                          containerPath.constData());
    };
    // The container's folder is made for us; the container writes below it.
    UniqueFd container(nofollow::openTrustedFolder(QFile::encodeName(containerDir).toStdString()));
    if (!container.valid())
        return missing();

    // The old icon stays in place until the new one is whole, and when the
    // new one cannot be written. An icon the container gives that cannot be
    // made one leaves none rather than the last version's.
    const auto noIcon = [&]() {
        removeNamed(iconFolder.get(), icons, png, "Failed to remove icon file:");
        removeNamed(iconFolder.get(), icons, svg, "Failed to remove icon file:");
    };
    QByteArray picture;
    switch (AppIcon::readContainerIcon(container.get(), relative, &picture)) {
    case AppIcon::Copy::Done:
        break;
    case AppIcon::Copy::Missing:
        return missing();
    case AppIcon::Copy::NotAFile:
        badInput.log(LOG_ERR, "icon not a file",
                     "[BackendWorker] generate app icon failed! icon file(%s) isn't a regular file!",
                     containerPath.constData());
        return noIcon();
    case AppIcon::Copy::TooLarge:
        badInput.log(LOG_ERR, "icon too large",
                     "[BackendWorker] generate app icon failed! icon file(%s) is too large!",
                     containerPath.constData());
        return noIcon();
    case AppIcon::Copy::Failed:
        return;
    }
    // The container's picture passes through a copy beside the icon.
    if (!vexa::FileWriter::writeAt(iconFolder.get(), icons, png, picture, AppIcon::kMode))
        return;
    // Converted and badged in-process, and written once, whole.
    const QByteArray icon = AppIcon::svgOf(picture);
    if (icon.isEmpty()) {
        badInput.log(LOG_ERR, "icon unusable",
                     "[BackendWorker] generate app icon failed! icon file(%s) isn't a usable picture!",
                     containerPath.constData());
        return noIcon();
    }
    vexa::FileWriter::writeAt(iconFolder.get(), icons, svg, AppIcon::addBadge(icon), AppIcon::kMode);
    removeNamed(iconFolder.get(), icons, png, "Failed to remove icon file:");
}
} // namespace vexa::manager
