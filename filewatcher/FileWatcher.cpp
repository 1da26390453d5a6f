/*
 * Keeps desktop links in step with the paths of the watch-path tables, for normal, pending,
 * dependency, link and storage paths. startWatching gives each path its own worker object on its
 * own thread. The check and checkStorage signals go out to the workers, and each worker answers
 * through an add-path or statusChanged signal. The slots that receive those answers add the path
 * to one of four QFileSystemWatcher objects and make the path's link. The directory-change slots
 * drop the watch and the link once the path is gone, then emit check again. The maps of workers
 * and threads are shared under the recursive mutex.
 */
#include "FileWatcher.h"

#include "ContainerStopWatcher.h"
#include "DesktopData.h"
#include "DirectoryCheckWorker.h"
#include "StorageCheckWorker.h"
#include "SysLog.h"
#include "UserIdentity.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QMutexLocker>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa::filewatcher {

namespace {

// The container writes its list atomically and it holds a few hundred
// entries at most; anything near this is not a list.
constexpr qint64 kMaxInstalledListSize = 16 * 1024 * 1024;

// Sent as the int of the check signal, so each worker knows which table the path comes from.
enum CheckType { NormalCheck = 0, PendingCheck = 1, DependCheck = 2, LinkCheck = 3 };

// Something (a file, a folder, a link valid or not) stands at the path.
bool anythingAt(const QString &path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

// Uses lstat rather than stat, so this also holds for a link whose target is missing.
bool isSymLink(const QString &path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISLNK(status.st_mode);
}

// Gives an empty string when the path is not a link, so any comparison with a real target differs.
QString linkTarget(const QString &path)
{
    return isSymLink(path) ? QFile::symLinkTarget(path) : QString();
}

// Clears the files and the folders separately and skips an empty list. The watcher is freed later,
// from its event loop. A null watcher is ignored.
void removePaths(QFileSystemWatcher *watcher)
{
    if (!watcher)
        return;
    if (!watcher->files().isEmpty())
        watcher->removePaths(watcher->files());
    if (!watcher->directories().isEmpty())
        watcher->removePaths(watcher->directories());
    watcher->deleteLater();
}

} // namespace

FileWatcher *FileWatcher::s_instance = nullptr;

// Created on first use with empty tables. The destructor clears the pointer, so a later call
// builds a new object.
FileWatcher *FileWatcher::instance()
{
    if (!s_instance)
        s_instance = new FileWatcher;
    return s_instance;
}

FileWatcher::FileWatcher(const WatchPathTables &pathTables)
    : tables(pathTables)
{
    uid = int(::getuid());
    userName = UserIdentity::getUserName();
    // Without a user name, no container names are set, container stops are not followed and the
    // desktop is not cleaned. The watchers are still created.
    if (userName.isEmpty()) {
        std::fputs("User name doesn't match uid\n", stderr);
        vexa::SysLog::log(LOG_ERR, "User name doesn't match uid.");
    } else {
        m_containerName = UserIdentity::containerName(QString::number(uid), userName);
        // The name given by this format is what removeStaleDesktopLinks passes on to find stale
        // link targets.
        m_legacyContainerName = QStringLiteral("zembrik-%1-%2").arg(uid).arg(userName);
        ContainerStopWatcher::connect(this, SLOT(onContainerStopped(QString)));
        removeStaleDesktopLinks();
    }
    createWatchers();
}

void FileWatcher::createWatchers()
{
    // Only normalWatcher reports file changes. The other three report only directory changes, each
    // to the slot of its own table.
    normalWatcher = new QFileSystemWatcher;
    pendingWatcher = new QFileSystemWatcher;
    dependWatcher = new QFileSystemWatcher;
    linkWatcher = new QFileSystemWatcher;
    connect(normalWatcher, SIGNAL(directoryChanged(QString)), this, SLOT(directoryUpdated(QString)));
    connect(normalWatcher, SIGNAL(fileChanged(QString)), this, SLOT(fileUpdated(QString)));
    connect(pendingWatcher, SIGNAL(directoryChanged(QString)), this, SLOT(pendingDirectoryUpdated(QString)));
    connect(dependWatcher, SIGNAL(directoryChanged(QString)), this, SLOT(dependDirectoryUpdated(QString)));
    connect(linkWatcher, SIGNAL(directoryChanged(QString)), this, SLOT(linkDirectoryUpdated(QString)));
}

FileWatcher::~FileWatcher()
{
    QMutexLocker locker(&mutex);
    // Workers live on other threads, so deleteLater hands their deletion to those threads' event
    // loops.
    for (DirectoryCheckWorker *worker : qAsConst(directoryWorkers))
        worker->deleteLater();
    for (StorageCheckWorker *worker : qAsConst(storageWorkers))
        worker->deleteLater();
    for (QThread *thread : qAsConst(threads)) {
        thread->quit();
        // A worker may sit in its wait for a path that never comes back;
        // destroying its thread then would end the process. The thread goes
        // once it has finished, else it is left.
        if (thread->isFinished())
            thread->deleteLater();
        else
            connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    }
    threads.clear();
    directoryWorkers.clear();
    storageWorkers.clear();
    removePaths(normalWatcher);
    removePaths(pendingWatcher);
    removePaths(dependWatcher);
    removePaths(linkWatcher);
    if (s_instance == this)
        s_instance = nullptr;
}

// -- start-up and D-Bus -------------------------------------------------------

void FileWatcher::startWatching()
{
    // The compare-exchange lets only the first call get past. Any later call returns at once.
    int expected = 0;
    if (!started.compare_exchange_strong(expected, 1))
        return;
    // The timer quits the event loop after 5 s, but watching still starts for the rest of this
    // call.
    if (!hasInstalledApps())
        QTimer::singleShot(5000, Qt::CoarseTimer, [] { QCoreApplication::quit(); });

    for (auto it = tables.normalPaths.constBegin(); it != tables.normalPaths.constEnd(); ++it) {
        // The lock is held for one entry at a time. Starting a worker updates the shared maps.
        QMutexLocker locker(&mutex);
        startDirectoryWorker(it.key(), SIGNAL(addPath(QString)), SLOT(addWatchPath(QString)));
        // A disabled link, or a path that is missing now, loses its link. addWatchPath makes the
        // link again once the worker reports the path.
        if (!it->linkEnabled || !QFileInfo::exists(it.key()))
            removeLink(it->linkPath);
        emit check(it.key(), NormalCheck);
    }
    for (auto it = tables.pendingPaths.constBegin(); it != tables.pendingPaths.constEnd(); ++it) {
        QMutexLocker locker(&mutex);
        startDirectoryWorker(it.key(), SIGNAL(pendingAddPath(QString)), SLOT(pendingAddWatchPath(QString)));
        // A missing dependency path has its link checked and, when needed, removed.
        if (!QFileInfo::exists(it->dependPath))
            checkDependLink(it->dependPath);
        // QDir::remove deletes the entry by name, whether it is a link or a file.
        if (!QFileInfo::exists(it.key()) && QFileInfo::exists(it->linkDir))
            QDir(it->linkDir).remove(it->linkName);
        emit check(it.key(), PendingCheck);
    }
    for (auto it = tables.dependPaths.constBegin(); it != tables.dependPaths.constEnd(); ++it) {
        QMutexLocker locker(&mutex);
        startDirectoryWorker(it.key(), SIGNAL(dependAddPath(QString)), SLOT(dependAddWatchPath(QString)));
        // After these two removals, a link is left only where the path exists, at least one
        // dependency exists and the link is enabled. Making the link waits for dependAddWatchPath.
        if (!QFileInfo::exists(it.key()))
            removeLink(it->linkPath);
        bool dependencyExists = false;
        for (const QString &dependency : it->dependencies) {
            if (QFileInfo::exists(dependency)) {
                dependencyExists = true;
                break;
            }
        }
        if (!dependencyExists || !it->linkEnabled)
            removeLink(it->linkPath);
        emit check(it.key(), DependCheck);
    }
    for (auto it = tables.linkPaths.constBegin(); it != tables.linkPaths.constEnd(); ++it) {
        QMutexLocker locker(&mutex);
        startDirectoryWorker(it.key(), SIGNAL(linkAddPath(QString)), SLOT(linkAddWatchPath(QString)));
        emit check(it.key(), LinkCheck);
    }
    for (auto it = tables.storagePaths.constBegin(); it != tables.storagePaths.constEnd(); ++it) {
        QMutexLocker locker(&mutex);
        startStorageWorker(it.key());
        const bool mounted = isFuseMounted(it.key());
        // Consider an enabled link on an unmounted path: neither branch runs, so an old link stays
        // until storageStatusChanged removes it.
        if (mounted && it->linkEnabled)
            makeLink(it->linkPath, it.key(), it->iconPath);
        else if (!it->linkEnabled)
            removeLink(it->linkPath);
        emit checkStorage(it.key(), mounted);
    }
}

void FileWatcher::start()
{
    // Asked for by nobody; watching starts by itself.
}

void FileWatcher::stop()
{
    QCoreApplication::quit();
}

void FileWatcher::onContainerStopped(QString container)
{
    // Only the current container ends us; the legacy name is never sent
    // for a running session.
    if (!ContainerStopWatcher::isOwnContainer(container))
        return;
    QCoreApplication::quit();
    deleteLater();
}

// -- desktop data folders and icons -------------------------------------------

QStringList FileWatcher::dataFolderNames()
{
    // Each name is listed as the user reads it and untranslated, so links made under either locale
    // match. Without a translation, a name appears twice.
    QStringList names;
    names << tr("Android_Data") << QStringLiteral("Android_Data");
    names << tr("Mobile_App_Data") << QStringLiteral("Mobile_App_Data");
    names << tr("QQ_Data") << QStringLiteral("QQ_Data");
    names << tr("Wechat_Data") << QStringLiteral("Wechat_Data");
    return names;
}

void FileWatcher::removeStaleDesktopLinks()
{
    const QDir desktop(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation));
    const QString sharedData = UserIdentity::sharedDataPath(QString::number(uid), userName);
    const QStringList targets = DesktopData::staleLinkTargets(sharedData, m_legacyContainerName);
    const QStringList names = dataFolderNames();
    const QFileInfoList entries =
        desktop.entryInfoList(QDir::Dirs | QDir::Files | QDir::Drives | QDir::System, QDir::NoSort);
    // Only symlinks whose target is a stale target and whose file name is a data-folder name are
    // removed. Anything else on the desktop stays.
    for (const QFileInfo &entry : entries) {
        if (!entry.isSymLink())
            continue;
        if (targets.contains(entry.symLinkTarget()) && names.contains(entry.fileName()))
            removeLink(entry.absoluteFilePath());
    }
}

QString FileWatcher::installedAppsPath() const
{
    return UserIdentity::containerPath(QString::number(uid), userName)
        + QStringLiteral("/data/local/tmp/installed.json");
}

bool FileWatcher::hasInstalledApps()
{
    QByteArray json;
    QString error;
    // The read is capped at kMaxInstalledListSize bytes.
    if (!DesktopData::readContainerFile(UserIdentity::containerPath(QString::number(uid), userName),
                                        QStringLiteral("data/local/tmp/installed.json"), kMaxInstalledListSize, &json,
                                        &error)) {
        // A missing or unreadable list is the container's normal "nothing";
        // a list that is no list is worth a line.
        if (!error.isEmpty())
            vexa::SysLog::log(LOG_ERR, "Ignoring the installed applications list %s: %s.",
                              QFile::encodeName(installedAppsPath()).constData(), error.toUtf8().constData());
        return false;
    }
    return DesktopData::hasInstalledApps(json);
}

int FileWatcher::setCustomIcon(const char *path, const char *iconPath)
{
    return DesktopData::setCustomIcon(path, iconPath);
}

// -- links --------------------------------------------------------------------

void FileWatcher::makeLink(const QString &linkPath, const QString &target, const QString &iconPath)
{
    // Nothing at linkPath is ever replaced, not even a dangling link. The icon is set only when
    // the link was created.
    if (isSymLink(linkPath) || anythingAt(linkPath))
        return;
    if (QFile::link(target, linkPath))
        setCustomIcon(linkPath.toUtf8().constData(), iconPath.toUtf8().constData());
}

void FileWatcher::makePlainLink(const QString &linkPath, const QString &target)
{
    if (isSymLink(linkPath) || anythingAt(linkPath))
        return;
    QFile::link(target, linkPath);
}

void FileWatcher::removeLink(const QString &linkPath)
{
    // A real file or folder where a link should be is the user's: left.
    if (isSymLink(linkPath) || !anythingAt(linkPath))
        QFile::remove(linkPath);
}

void FileWatcher::refreshDependLink(const QString &path)
{
    const auto it = tables.dependPaths.constFind(path);
    // Nothing happens when the path is not in the table or no longer exists.
    if (it == tables.dependPaths.constEnd() || !QFileInfo::exists(path))
        return;
    // The first dependency that exists decides. When the link is enabled it is made; a disabled
    // link is left as it is.
    for (const QString &dependency : it->dependencies) {
        if (QFileInfo::exists(dependency)) {
            if (it->linkEnabled)
                makeLink(it->linkPath, it->target, it->iconPath);
            return;
        }
    }
}

// Removes the link when the path is missing. The link is also removed when none of the
// dependencies exist. For example, with the path present and both of two dependencies gone, the
// loop finds none, and the last line removes the link.
void FileWatcher::checkDependLink(const QString &path)
{
    const auto it = tables.dependPaths.constFind(path);
    if (it == tables.dependPaths.constEnd())
        return;
    if (!QFileInfo::exists(path))
        removeLink(it->linkPath);
    for (const QString &dependency : it->dependencies) {
        if (QFileInfo::exists(dependency))
            return;
    }
    removeLink(it->linkPath);
}

// -- watch-path slots ---------------------------------------------------------

void FileWatcher::addWatchPath(QString path)
{
    // The worker's addPath signal arrives here. The worker lives on another thread, so the call
    // runs on this object's thread.
    normalWatcher->addPath(path);
    const auto it = tables.normalPaths.constFind(path);
    if (it != tables.normalPaths.constEnd() && it->linkEnabled)
        makeLink(it->linkPath, path, it->iconPath);
}

void FileWatcher::pendingAddWatchPath(QString path)
{
    pendingWatcher->addPath(path);
    const auto it = tables.pendingPaths.constFind(path);
    if (it == tables.pendingPaths.constEnd())
        return;
    // mkpath also creates any missing parent folders of the link folder.
    if (!QFileInfo::exists(it->linkDir))
        QDir().mkpath(it->linkDir);
    makePlainLink(it->linkDir + QLatin1Char('/') + it->linkName, it->linkTarget);
    // The dependency link is made or removed according to whether the dependency path exists now.
    if (QFileInfo::exists(it->dependPath))
        refreshDependLink(it->dependPath);
    else
        checkDependLink(it->dependPath);
}

void FileWatcher::dependAddWatchPath(QString path)
{
    dependWatcher->addPath(path);
    refreshDependLink(path);
}

void FileWatcher::linkAddWatchPath(QString path)
{
    linkWatcher->addPath(path);
    const auto it = tables.linkPaths.constFind(path);
    if (it != tables.linkPaths.constEnd())
        QFile::link(it->target, it->linkPath);
}

void FileWatcher::directoryUpdated(QString path)
{
    // Changes inside a directory that still exists are ignored. Only its disappearance is acted
    // on.
    if (QFileInfo::exists(path))
        return;
    normalWatcher->removePath(path);
    const auto it = tables.normalPaths.constFind(path);
    if (it != tables.normalPaths.constEnd())
        removeLink(it->linkPath);
    // The worker for the path is asked to check it again, so it can report the path once the path
    // is back.
    if (hasDirectoryWorker(path))
        emit check(path, NormalCheck);
}

void FileWatcher::pendingDirectoryUpdated(QString path)
{
    const auto it = tables.pendingPaths.constFind(path);
    if (it == tables.pendingPaths.constEnd())
        return;
    // This runs on every change, even when the pending path itself still exists.
    if (!QFileInfo::exists(it->dependPath))
        checkDependLink(it->dependPath);
    if (QFileInfo::exists(path))
        return;
    pendingWatcher->removePath(path);
    removeLink(it->linkDir + QLatin1Char('/') + it->linkName);
    checkDependLink(it->dependPath);
    if (hasDirectoryWorker(path))
        emit check(path, PendingCheck);
}

void FileWatcher::dependDirectoryUpdated(QString path)
{
    const auto it = tables.dependPaths.constFind(path);
    if (it == tables.dependPaths.constEnd())
        return;
    if (QFileInfo::exists(path)) {
        // A missing link gives an empty target, which differs from the target in the table.
        // refreshDependLink then makes the link if some dependency exists.
        if (linkTarget(it->linkPath) != it->target)
            refreshDependLink(path);
        return;
    }
    dependWatcher->removePath(path);
    checkDependLink(path);
    if (hasDirectoryWorker(path))
        emit check(path, DependCheck);
}

void FileWatcher::linkDirectoryUpdated(QString path)
{
    if (QFileInfo::exists(path))
        return;
    linkWatcher->removePath(path);
    const auto it = tables.linkPaths.constFind(path);
    if (it != tables.linkPaths.constEnd())
        removeLink(it->linkPath);
}

void FileWatcher::fileUpdated(QString path)
{
    // A vanished file is only dropped from the watch. No link is touched.
    if (!QFileInfo::exists(path))
        normalWatcher->removePath(path);
}

void FileWatcher::storageStatusChanged(QString path)
{
    const auto it = tables.storagePaths.constFind(path);
    if (it == tables.storagePaths.constEnd())
        return;
    const bool mounted = isFuseMounted(path);
    // Unlike at start-up, an unmounted path loses its link here even when the link is enabled.
    if (mounted && it->linkEnabled)
        makeLink(it->linkPath, path, it->iconPath);
    else
        removeLink(it->linkPath);
    emit checkStorage(path, mounted);
}

// -- workers ------------------------------------------------------------------

bool FileWatcher::isFuseMounted(const QString &path) const
{
    // The path must be ready and valid before the FUSE test is asked.
    const QStorageInfo info(path);
    return info.isReady() && info.isValid() && StorageCheckWorker::isFuseMounted(info);
}

bool FileWatcher::hasDirectoryWorker(const QString &path)
{
    QMutexLocker locker(&mutex);
    return directoryWorkers.contains(path);
}

// Callers hold the mutex, since the worker map is changed. Each emit of check reaches every
// directory worker connected so far.
void FileWatcher::startDirectoryWorker(const QString &path, const char *addSignal, const char *addSlot)
{
    auto *worker = new DirectoryCheckWorker(path);
    directoryWorkers.insert(path, worker);
    connect(this, SIGNAL(check(QString,int)), worker, SLOT(doCheck(QString,int)));
    // The signal and the slot are joined by their string signatures, so the pair passed in must
    // match.
    connect(worker, addSignal, this, addSlot);
    startThread(worker, path);
}

void FileWatcher::startStorageWorker(const QString &path)
{
    auto *worker = new StorageCheckWorker(path);
    storageWorkers.insert(path, worker);
    connect(this, SIGNAL(checkStorage(QString,bool)), worker, SLOT(doCheck(QString,bool)));
    connect(worker, SIGNAL(statusChanged(QString)), this, SLOT(storageStatusChanged(QString)));
    startThread(worker, path);
}

void FileWatcher::startThread(QObject *worker, const QString &path)
{
    auto *thread = new QThread;
    threads.insert(path, thread);
    // The worker is moved before the thread starts, so its slots run on that thread.
    worker->moveToThread(thread);
    thread->start(QThread::InheritPriority);
}

} // namespace vexa::filewatcher
