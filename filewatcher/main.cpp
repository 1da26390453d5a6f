/*
 * Starts the file watcher daemon. It waits briefly for the desktop's user folder file and takes an
 * instance lock derived from the home folder. It then starts the media inotify service on six
 * standard user folders, installs translations, publishes the watcher on D-Bus and runs the event
 * loop. Distinct endings report a lock folder that could not be prepared, an instance already
 * running, and a bus refusal. The media service is destroyed after the loop returns.
 */
#include "Daemon.h"
#include "FileInotifyService.h"
#include "FileWatcher.h"
#include "FileWatcherLock.h"
#include "InstanceLock.h"
#include "SysLog.h"
#include "filewatcheradaptor.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QStandardPaths>
#include <QThread>
#include <QTranslator>

using namespace vexa::filewatcher;

namespace {

// The desktop writes its folder names at the first login; until then the
// folders below would be the defaults.
void waitForUserDirectories(const QString &home)
{
    const QString path = home + QStringLiteral("/.config/user-dirs.dirs");
    // Polls every 100 ms and gives up after 31 sleeps, about 3.1 seconds, continuing with whatever
    // locations are reported then.
    for (int sleeps = 0; !QFileInfo::exists(path);) {
        QThread::msleep(100);
        if (++sleeps == 31)
            break;
    }
}

void installTranslators(QCoreApplication &app)
{
    const QString locale = QLocale::system().name();
    // Only zh_CN loads the program's own translation from resources; every locale then gets Qt's
    // translations from Qt's translation path.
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

vexa::Exit run(int &argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    vexa::SysLog::open("VEXA_olvex-vexa-filewatcher");
    vexa::SysLog::log(LOG_DEBUG, "olvex-vexa-filewatcher is starting.");

    const QString home = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    waitForUserDirectories(home);

    vexa::SysLog::log(LOG_DEBUG, "Prepare lock file directory.");
    // Held until the process ends.
    vexa::InstanceLock lock;
    // NoFolder means the lock's directory could not be prepared and Held that another process
    // holds the lock; any other outcome but Taken ends with NoLock.
    const vexa::InstanceLock::Outcome locked = lock.acquire(fileWatcherLock(home));
    if (locked == vexa::InstanceLock::Outcome::NoFolder) {
        vexa::SysLog::log(LOG_ERR, "Failed to prepare lock file directory.");
        return vexa::Ending::NoLock;
    }
    if (locked != vexa::InstanceLock::Outcome::Taken) {
        vexa::SysLog::log(LOG_ERR, "Failed to check lockfile. Maybe another process has already held the lock.");
        return locked == vexa::InstanceLock::Outcome::Held ? vexa::Ending::AnotherInstance : vexa::Ending::NoLock;
    }

    FileInotifyService *media = FileInotifyService::instance();
    media->init();
    for (const auto location : {QStandardPaths::DocumentsLocation, QStandardPaths::DownloadLocation,
                                QStandardPaths::PicturesLocation, QStandardPaths::MoviesLocation,
                                QStandardPaths::MusicLocation, QStandardPaths::DesktopLocation})
        media->addRootPath(QStandardPaths::writableLocation(location), false);
    media->start();

    installTranslators(app);

    FileWatcher *watcher = FileWatcher::instance();
    // The adaptor is created with the watcher as its parent and exposes the watcher's interface on
    // the bus.
    new FileWatcherAdaptor(watcher);
    // A refusal ends the watcher, the bus's reason on the debug output.
    const bool published = vexa::Daemon::publish(
        watcher, {QStringLiteral("cn.olvexos.Vexa.FileWatcher"), QStringLiteral("/cn/olvexos/Vexa/FileWatcher")},
        {true});
    if (published) {
        vexa::SysLog::log(LOG_DEBUG, "olvex-vexa-filewatcher is running.");
        // Watching starts only when publishing succeeded; otherwise the event loop is never
        // entered and the exit is BusRefused.
        watcher->startWatching();
    }
    const vexa::Exit exit = published ? vexa::Exit::loopLeft(app.exec()) : vexa::Exit(vexa::Ending::BusRefused);
    // The media threads are stopped here, while the bus they use is up.
    FileInotifyService::destroyInstance();
    return exit;
}

} // namespace

VEXA_DEFINE_MAIN(vexa::Program::FileWatcher, run)
