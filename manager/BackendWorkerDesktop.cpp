#include "BackendWorker.h"

#include "AppIcon.h"
#include "DesktopEntry.h"
#include "SharedDataLinks.h"
#include "SysLog.h"
#include "Utils.h"

#include "NoFollow.h"
#include "UniqueFd.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

// The desktop entries and icons of the container's applications.

namespace vexa::manager {

using vexa::UniqueFd;
namespace nofollow = vexa::nofollow;

// Package names reach the desktop's folders as file names: only a name
// of dot-separated letters, digits and '_' does.
bool BackendWorker::isUsablePackageName(const QString &pkgName, const char *what)
{
    if (SharedDataLinks::isPackageName(pkgName))
        return true;
    badInput.log(LOG_ERR, "invalid package name", "[BackendWorker] %s failed! package name(%s) isn't valid!", what,
                 pkgName.toUtf8().constData());
    return false;
}

void BackendWorker::updateDekstopAndIcon(QString pkgName, QString appName, QString appNameZh, QString version)
{
    vexa::SysLog::log(LOG_DEBUG, "[%s] pkgName:'%s', appName:'%s', version:'%s'", "updateDekstopAndIcon",
                      pkgName.toUtf8().constData(), appName.toUtf8().constData(), version.toUtf8().constData());
    generateDesktop(pkgName, appName, appNameZh, version);
    generateIcon(pkgName);
}

void BackendWorker::removeDekstopAndIcon(QString appName)
{
    // The argument is the package name the container reported.
    const QString &pkgName = appName;
    if (!isUsablePackageName(pkgName, "remove desktop and icon"))
        return;
    const QString home = QDir::homePath();
    const QString icons = AppIcon::folder(home);
    // The SVG icon goes too: nothing else would ever remove it.
    for (const QString &icon : {QStringLiteral("%1/%2.png").arg(icons, pkgName),
                                QStringLiteral("%1/%2.svg").arg(icons, pkgName)}) {
        if (QFile::exists(icon) && !QFile::remove(icon))
            qCritical().noquote() << "Failed to remove icon file:" << icon;
    }
    const QString desktop = DesktopEntry::path(home, pkgName);
    if (QFile::exists(desktop) && !QFile::remove(desktop))
        qCritical().noquote() << "Failed to remove desktop file:" << desktop;
}

bool BackendWorker::generateDesktop(QString pkgName, QString application, QString applicationZh, QString version)
{
    if (pkgName.isEmpty() || !isUsablePackageName(pkgName, "generate desktop"))
        return false;
    const QString home = QDir::homePath();
    const QString folder = DesktopEntry::folder(home);
    if (!QFileInfo::exists(folder))
        QDir().mkdir(folder);

    // Written beside and renamed into place: the desktop's menu watches the
    // folder and must never read half an entry.
    QSaveFile file(DesktopEntry::path(home, pkgName));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    // The format is UTF-8 whatever the locale.
    const QByteArray text = DesktopEntry::text(home, pkgName, application, applicationZh, version).toUtf8();
    if (file.write(text) != text.size()) {
        file.cancelWriting();
        return false;
    }
    // Executable, as launchers like their entries, but writable by the user
    // alone: whoever can write an entry chooses what the user runs.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                        QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                        QFileDevice::ExeOther);
    return file.commit();
}

void BackendWorker::generateIcon(QString pkgName)
{
    if (pkgName.isEmpty() || !isUsablePackageName(pkgName, "generate app icon"))
        return;
    const QString icons = AppIcon::folder(QDir::homePath());
    if (!QFileInfo::exists(icons))
        QDir().mkdir(icons);
    const QString png = QStringLiteral("%1/%2.png").arg(icons, pkgName);
    const QString svg = QStringLiteral("%1/%2.svg").arg(icons, pkgName);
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

    // The old icon stays in place until the new one is whole; an icon that
    // cannot be made leaves none rather than the last version's.
    const auto fail = [&png, &svg]() {
        Utils::removeFile(png);
        Utils::removeFile(svg);
    };
    switch (AppIcon::copyContainerIcon(container.get(), relative, png)) {
    case AppIcon::Copy::Done:
        break;
    case AppIcon::Copy::Missing:
        return missing();
    case AppIcon::Copy::NotAFile:
        badInput.log(LOG_ERR, "icon not a file",
                     "[BackendWorker] generate app icon failed! icon file(%s) isn't a regular file!",
                     containerPath.constData());
        return fail();
    case AppIcon::Copy::TooLarge:
        badInput.log(LOG_ERR, "icon too large",
                     "[BackendWorker] generate app icon failed! icon file(%s) is too large!",
                     containerPath.constData());
        return fail();
    case AppIcon::Copy::Failed:
        return fail();
    }
    if (!convertPngToSvg(png, svg)) {
        badInput.log(LOG_ERR, "icon unusable",
                     "[BackendWorker] generate app icon failed! icon file(%s) isn't a usable picture!",
                     containerPath.constData());
        return fail();
    }
    // The badge is added in-process, and the file replaced whole.
    AppIcon::addBadgeToFile(svg);
    Utils::removeFile(png);
}
} // namespace vexa::manager
