#include "FileInotifyService.h"

#include "ManagerClient.h"

#include <QFile>
#include <QMimeType>
#include <QMutexLocker>
#include <QStandardPaths>

#include <chrono>
#include <cstring>
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace vexa {

namespace {

// Taken once, before main: every host path reported is measured against it.
const QString g_homeDirectory = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);

// Guards the creation of the singleton; its destruction at process exit
// destroys the singleton too (threads stopped and joined first).
struct InstanceGuard
{
    QRecursiveMutex mutex;
    std::atomic<FileInotifyService *> service{nullptr};
    ~InstanceGuard() { FileInotifyService::destroyInstance(); }
};
InstanceGuard g_instance;

const QString kAndroidMediaPrefix = QStringLiteral("/storage/emulated/0/0-Tavrin文件/");

bool lstatIs(const QByteArray &path, mode_t type)
{
    struct stat status;
    return ::lstat(path.constData(), &status) == 0 && (status.st_mode & S_IFMT) == type;
}

bool sleepUnlessStopped(const std::atomic<bool> &stop, std::chrono::milliseconds time)
{
    std::this_thread::sleep_for(time);
    return !stop;
}

} // namespace

FileInotifyService *FileInotifyService::instance()
{
    FileInotifyService *service = g_instance.service.load();
    if (!service) {
        QMutexLocker locker(&g_instance.mutex);
        service = g_instance.service.load();
        if (!service) {
            service = new FileInotifyService;
            g_instance.service.store(service);
        }
    }
    return service;
}

void FileInotifyService::destroyInstance()
{
    QMutexLocker locker(&g_instance.mutex);
    delete g_instance.service.exchange(nullptr);
}

FileInotifyService::FileInotifyService()
    : managerClient(new ManagerClient)
{
}

FileInotifyService::~FileInotifyService()
{
    requestStop();
    joinThreads();
    watcher.close();
    managerClient.reset();
    pending.clear();
}

int FileInotifyService::init()
{
    if (initialised)
        return 0;
    if (watcher.init() != 0)
        return -1;
    initialised = true;
    return 0;
}

int FileInotifyService::addRootPath(const QString &path, bool queueExisting)
{
    if (!initialised || !lstatIs(QFile::encodeName(path), S_IFDIR))
        return -1;
    QMutexLocker locker(&watchMutex);
    walkDirectory(path, queueExisting);
    return 0;
}

void FileInotifyService::start()
{
    if (!initialised || started)
        return;
    started = true;
    stopEvents = false;
    stopPending = false;
    pendingThread = std::thread(&FileInotifyService::pendingLoop, this);
    eventThread = std::thread(&FileInotifyService::eventLoop, this);
    while (!eventThreadRunning)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void FileInotifyService::requestStop()
{
    stopEvents = true;
    stopPending = true;
}

void FileInotifyService::joinThreads()
{
    if (pendingThread.joinable())
        pendingThread.join();
    if (eventThread.joinable())
        eventThread.join();
}

bool FileInotifyService::addWatch(const QString &path)
{
    return watcher.addWatch(path, kWatchMask) != 0;
}

void FileInotifyService::walkDirectory(const QString &path, bool queueExisting)
{
    // The path buffers live on the heap: the walk recurses once per level,
    // and a tree as deep as PATH_MAX allows must not exhaust a thread's stack.
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(QFile::encodeName(path).constData(), nullptr),
                                                     &::free);
    if (!resolved)
        return;
    const QByteArray directory(resolved.get());
    addWatch(QFile::decodeName(directory));

    DIR *dir = ::opendir(directory.constData());
    if (!dir)
        return;
    while (struct dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const QByteArray child = directory + QByteArray("/") + QByteArray(entry->d_name);
        if (queueExisting && lstatIs(child, S_IFREG))
            queueCandidate(QFile::decodeName(child));
        else if (lstatIs(child, S_IFDIR))
            walkDirectory(QFile::decodeName(child), queueExisting);
    }
    ::closedir(dir);
}

bool FileInotifyService::isMediaType(const QString &mimeTypeName)
{
    return mimeTypeName.startsWith(QLatin1String("image/")) || mimeTypeName.startsWith(QLatin1String("video/"));
}

bool FileInotifyService::isMediaCandidate(const QString &home, const QString &path, const QString &mimeTypeName)
{
    // A whole folder name: "/home/al" is no prefix of "/home/alice/a.jpg".
    return !home.isEmpty() && path.startsWith(home)
           && (home.endsWith(QLatin1Char('/')) || path.midRef(home.size()).startsWith(QLatin1Char('/')))
           && isMediaType(mimeTypeName);
}

QString FileInotifyService::containerPath(const QString &home, const QString &path)
{
    // The slash after the home folder stays: "/home/a/P/x.jpg" becomes
    // "<prefix>/P/x.jpg", as the container has always been sent.
    return kAndroidMediaPrefix + path.mid(home.size());
}

void FileInotifyService::queueCandidate(const QString &path)
{
    const QMimeType type = mimeDatabase.mimeTypeForFile(path, QMimeDatabase::MatchExtension);
    if (!isMediaCandidate(g_homeDirectory, path, type.name()))
        return;
    QMutexLocker locker(&pendingMutex);
    pending.append(PendingFile{path, -1});
}

void FileInotifyService::queueCandidateLocked(const QString &path)
{
    QMutexLocker locker(&watchMutex);
    queueCandidate(path);
}

void FileInotifyService::eventLoop()
{
    if (initialised) {
        eventThreadRunning = true;
        while (!stopEvents) {
            const inotify_event *event = watcher.readEvent(1000);
            if (!event)
                continue;
            if ((event->mask & (IN_MOVED_TO | IN_CREATE)) == 0) {
                if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF))
                    watcher.removeWatchDescriptor(event->wd);
                continue;
            }
            if (event->len == 0)
                continue;
            const QString directory = watcher.pathOfWatch(event->wd);
            if (directory.isEmpty())
                continue;
            // The name is zero-padded within len; read it within that bound.
            const QString full = directory + QLatin1Char('/')
                                 + QString::fromUtf8(event->name, int(strnlen(event->name, event->len)));
            const QByteArray native = QFile::encodeName(full);
            if (lstatIs(native, S_IFDIR))
                addRootPath(full, true);
            else if (lstatIs(native, S_IFREG))
                queueCandidateLocked(full);
        }
    }
    eventThreadRunning = false;
    started = false;
}

void FileInotifyService::pendingLoop()
{
    if (stopPending)
        return;
    while (sleepUnlessStopped(stopPending, std::chrono::milliseconds(100))) {
        QMutexLocker locker(&pendingMutex);
        for (auto it = pending.begin(); it != pending.end();) {
            struct stat status;
            if (::stat(QFile::encodeName(it->path).constData(), &status) != 0) {
                it = pending.erase(it);
            } else if (status.st_size == it->lastSize) {
                if (deliverFile(*it))
                    it = pending.erase(it);
                else
                    ++it;
            } else {
                it->lastSize = status.st_size;
                ++it;
            }
        }
    }
}

bool FileInotifyService::deliverFile(const PendingFile &entry)
{
    if (!managerClient->isManagerRunning())
        return false;
    const QMimeType type = mimeDatabase.mimeTypeForFile(entry.path, QMimeDatabase::MatchContent);
    if (isMediaType(type.name()))
        managerClient->addOneRecord(containerPath(g_homeDirectory, entry.path), type.name());
    return true;
}

} // namespace vexa
