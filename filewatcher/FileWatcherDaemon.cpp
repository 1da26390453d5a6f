/*
 * Runs the file-watcher daemon. It waits briefly for the desktop's folder names, then takes a
 * single-instance lock, starting nothing when another process holds it. It then starts the inotify
 * media service on six standard folders and installs translators. After that it puts the
 * FileWatcher object on the session bus and starts its watching. The media service is destroyed
 * after the event loop ends, or when bus registration fails.
 */
#include "FileWatcherDaemon.h"

#include "FileInotifyService.h"
#include "FileWatcher.h"
#include "FileWatcherLogTexts.h"
#include "SysLog.h"
#include "filewatcheradaptor.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QStandardPaths>
#include <QThread>
#include <QTranslator>


namespace vexa::filewatcher {

namespace {

const char kServiceName[] = "cn.olvexos.Vexa.FileWatcher";
const char kObjectPath[] = "/cn/olvexos/Vexa/FileWatcher";

// The desktop writes its folder names at the first login; until then the
// folders below would be the defaults.
void waitForUserDirectories(const QString &home)
{
    const QString path = home + QStringLiteral("/.config/user-dirs.dirs");
    // The loop sleeps at most 31 times of 100 ms each, so it gives up after about 3.1 s and goes
    // on without the file.
    for (int sleeps = 0; !QFileInfo::exists(path);) {
        QThread::msleep(100);
        if (++sleeps == 31)
            break;
    }
}

void installTranslators(QCoreApplication &app)
{
    const QString locale = QLocale::system().name();
    // The daemon's own translation is loaded only for zh_CN. Qt's translation is loaded for any
    // locale. Both are owned by the application object.
    if (locale == QLatin1String("zh_CN")) {
        auto *own = new QTranslator(&app);
        if (own->load(QStringLiteral("olvex-vexa-filewatcher_") + locale + QStringLiteral(".qm"),
                      QStringLiteral(":/translations/")))
            QCoreApplication::installTranslator(own);
        else
            vexa::SysLog::log(LOG_WARNING, "Failed to load translation file: olvex-vexa-filewatcher_%s.qm.",
                              locale.toUtf8().constData());
    }
    auto *qt = new QTranslator(&app);
    qt->load(QStringLiteral("qt_") + locale, QLibraryInfo::location(QLibraryInfo::TranslationsPath));
    QCoreApplication::installTranslator(qt);
}

} // namespace

InstanceLock::Settings fileWatcherLock(const QString &home)
{
    InstanceLock::Settings settings;
    settings.directory = QFile::encodeName(home + QStringLiteral("/.vexa"));
    settings.fileName = "olvex-vexa-filewatcher.lock";
    // There is one try with no pause, so a second daemon fails at once instead of waiting.
    settings.mode = 0644;
    settings.folder = InstanceLock::Folder::MakeWithParents;
    settings.modeMustHold = true;
    settings.tries = 1;
    settings.pause = std::chrono::milliseconds(0);
    return settings;
}

int runFileWatcher(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    vexa::SysLog::open("VEXA_olvex-vexa-filewatcher");
    vexa::SysLog::log(LOG_DEBUG, vexa::filewatcher::logtext::kStarting);

    const QString home = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    waitForUserDirectories(home);

    vexa::SysLog::log(LOG_DEBUG, vexa::filewatcher::logtext::kPreparingLockFolder);
    // Held until the process ends.
    InstanceLock lock;
    const InstanceLock::Outcome locked = lock.acquire(fileWatcherLock(home));
    if (locked == InstanceLock::Outcome::NoFolder) {
        vexa::SysLog::log(LOG_ERR, vexa::filewatcher::logtext::kNoLockFolder);
        // Both lock failures end the process with status 0.
        return 0;
    }
    if (locked != InstanceLock::Outcome::Taken) {
        vexa::SysLog::log(LOG_ERR, vexa::filewatcher::logtext::kLockHeld);
        return 0;
    }

    FileInotifyService *media = FileInotifyService::instance();
    // init runs before any root path is added and before start.
    media->init();
    for (const auto location : {QStandardPaths::DocumentsLocation, QStandardPaths::DownloadLocation,
                                QStandardPaths::PicturesLocation, QStandardPaths::MoviesLocation,
                                QStandardPaths::MusicLocation, QStandardPaths::DesktopLocation})
        media->addRootPath(QStandardPaths::writableLocation(location), false);
    media->start();

    // Installed before FileWatcher is created: its constructor compares desktop names with tr()
    // results, which need these translators.
    installTranslators(app);

    FileWatcher *watcher = FileWatcher::instance();
    // The adaptor is parented to the watcher and is what ExportAdaptors publishes.
    new FileWatcherAdaptor(watcher);

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerService(QLatin1String(kServiceName))
        || !bus.registerObject(QLatin1String(kObjectPath), watcher, QDBusConnection::ExportAdaptors)) {
        qDebug().noquote() << QLatin1String(logtext::kBusRefused) + bus.lastError().message();
        vexa::SysLog::close();
        // The media threads are stopped here, while the bus they use is up.
        FileInotifyService::destroyInstance();
        return 1;
    }
    vexa::SysLog::log(LOG_DEBUG, vexa::filewatcher::logtext::kRunning);
    // Watching starts only after the service and object are registered.
    watcher->startWatching();
    const int result = app.exec();
    FileInotifyService::destroyInstance();
    return result;
}

} // namespace vexa::filewatcher
