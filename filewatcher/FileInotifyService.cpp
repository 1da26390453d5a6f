#include "FileInotifyService.h"

#include "FileWatcherLogTexts.h"
#include "ManagerClient.h"
#include "SysLog.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QFile>
#include <QMimeType>
#include <QMutexLocker>
#include <QStandardPaths>

#include <chrono>
#include <cstring>
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>

namespace vexa::filewatcher {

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

// Hands `visit` the path of each entry of `directory` whose name does not
// start with a dot, in the order the folder lists them; the folder stays open
// meanwhile, so a visit may walk on below it.
template <typename Visit>
void forEachChild(const QByteArray &directory, Visit &&visit)
{
    struct CloseDir
    {
        void operator()(DIR *dir) const { ::closedir(dir); }
    };
    std::unique_ptr<DIR, CloseDir> dir(::opendir(directory.constData()));
    if (!dir)
        return;
    while (struct dirent *entry = ::readdir(dir.get())) {
        if (entry->d_name[0] != '.')
            visit(directory + QByteArray("/") + QByteArray(entry->d_name));
    }
}

// How often the sizes of queued files are compared.
constexpr std::chrono::milliseconds kPollInterval(100);
// How many queued paths a rescan remembers as reported.
constexpr size_t kRecentLimit = MediaQueue::kLimit;
// File times come from the kernel's coarse clock, which lags the one the
// service reads by up to a tick: a rescan looks this much further back.
constexpr int64_t kClockSlackNs = 100000000;

int64_t changeTimeNs(const struct stat &status)
{
    return int64_t(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
}

QString recentKey(const QString &path, const struct stat &status)
{
    return path + QLatin1Char('\0') + QString::number(status.st_dev) + QLatin1Char(':')
           + QString::number(status.st_ino);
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
    // The watcher lives on the main thread with the application; without
    // one it can only be left to the process's end.
    if (QCoreApplication::instance())
        delete managerWatcher;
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
    const int result = watchTree(path, queueExisting);
    if (result == 0) {
        QMutexLocker locker(&watchMutex);
        if (!roots.contains(path))
            roots.append(path);
    }
    return result;
}

int FileInotifyService::watchTree(const QString &path, bool queueExisting)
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
    // Made on the calling (main) thread, whose event loop delivers the bus's
    // NameOwnerChanged: each owner change lets held records go again.
    if (!managerWatcher && QCoreApplication::instance()) {
        managerWatcher = new QDBusServiceWatcher(QString::fromLatin1(ManagerClient::kService),
                                                 QDBusConnection::sessionBus(),
                                                 QDBusServiceWatcher::WatchForOwnerChange);
        QObject::connect(managerWatcher, &QDBusServiceWatcher::serviceOwnerChanged, managerWatcher,
                         [this](const QString &, const QString &, const QString &) {
                             ++managerOwnerChanges;
                             wakePending();
                         });
    }
    pendingThread = std::thread(&FileInotifyService::pendingLoop, this);
    eventThread = std::thread(&FileInotifyService::eventLoop, this);
    while (!eventThreadRunning)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void FileInotifyService::requestStop()
{
    stopEvents = true;
    stopPending = true;
    wakePending();
}

void FileInotifyService::wakePending()
{
    {
        std::lock_guard<std::mutex> locker(wakeMutex);
        wakeRequested = true;
    }
    wake.notify_all();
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

    forEachChild(directory, [&](const QByteArray &child) {
        struct stat status;
        if (::lstat(child.constData(), &status) != 0)
            return;
        if (queueExisting && S_ISREG(status.st_mode))
            queueCandidate(QFile::decodeName(child), status);
        else if (S_ISDIR(status.st_mode))
            walkDirectory(QFile::decodeName(child), queueExisting);
    });
}

void FileInotifyService::rescanDirectory(const QString &path, int64_t sinceNs, bool allNew)
{
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(QFile::encodeName(path).constData(), nullptr),
                                                     &::free);
    struct stat status;
    if (!resolved || ::lstat(resolved.get(), &status) != 0 || !S_ISDIR(status.st_mode))
        return;
    const QByteArray directory(resolved.get());
    const QString name = QFile::decodeName(directory);
    // A folder not watched yet came while events were lost: all it holds is
    // new, as when its creation is seen.
    const bool folderNew = allNew || (!watcher.isWatched(name) && changeTimeNs(status) >= sinceNs);
    addWatch(name);

    forEachChild(directory, [&](const QByteArray &child) {
        if (::lstat(child.constData(), &status) != 0)
            return;
        if (S_ISREG(status.st_mode) && (folderNew || changeTimeNs(status) >= sinceNs))
            queueCandidate(QFile::decodeName(child), status);
        else if (S_ISDIR(status.st_mode))
            rescanDirectory(QFile::decodeName(child), sinceNs, folderNew);
    });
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

void FileInotifyService::queueCandidate(const QString &path, const struct stat &status,
                                        MediaQueue::Clock::time_point seenAt)
{
    const QMimeType type = mimeDatabase.mimeTypeForFile(path, QMimeDatabase::MatchExtension);
    if (!isMediaCandidate(g_homeDirectory, path, type.name()))
        return;
    // The same file under the same path is queued once, also when a rescan
    // after lost events finds it again; a new file under an old name is new.
    const QString key = recentKey(path, status);
    if (recent.contains(key))
        return;
    {
        QMutexLocker locker(&pendingMutex);
        const bool looked = seenAt != MediaQueue::Clock::time_point();
        if (!pending.add(path, looked ? int64_t(status.st_size) : -1, seenAt))
            return;
    }
    recent.insert(key);
    recentOrder.push_back(key);
    if (recentOrder.size() > kRecentLimit) {
        recent.remove(recentOrder.front());
        recentOrder.pop_front();
    }
    // Its first look is now (or was the event's); its second, and its
    // delivery, an interval later.
    wakePending();
}

void FileInotifyService::queueCandidateLocked(const QString &path, const struct stat &status,
                                              MediaQueue::Clock::time_point seenAt)
{
    QMutexLocker locker(&watchMutex);
    queueCandidate(path, status, seenAt);
}

void FileInotifyService::handleEvent(const inotify_event &event)
{
    if (event.mask & IN_Q_OVERFLOW) {
        vexa::SysLog::log(LOG_ERR, vexa::filewatcher::logtext::kQueueOverflowed);
        // Events from the last moment the queue was seen empty on may be
        // lost: whatever changed since then is looked at again.
        const int64_t since = watcher.lastDrainedNs() - kClockSlackNs;
        QMutexLocker locker(&watchMutex);
        for (const QString &root : qAsConst(roots))
            rescanDirectory(root, since, false);
        return;
    }
    if (event.mask & (IN_IGNORED | IN_DELETE_SELF)) {
        // The kernel has ended this watch; a folder made anew under the same
        // name is another folder and gets a watch of its own.
        watcher.forgetWatch(event.wd);
        return;
    }
    if (event.mask & IN_MOVE_SELF) {
        watcher.removeWatchDescriptor(event.wd);
        return;
    }
    if ((event.mask & (IN_MOVED_TO | IN_CREATE)) == 0 || event.len == 0)
        return;
    const QString directory = watcher.pathOfWatch(event.wd);
    if (directory.isEmpty())
        return;
    // The name is zero-padded within len; read it within that bound.
    const QString full =
        directory + QLatin1Char('/') + QString::fromUtf8(event.name, int(strnlen(event.name, event.len)));
    // The look that tells a folder from a file is the file's first look at
    // its size: its interval runs from the event, not from the moment the
    // service got round to queueing it. The time is taken after the look, so
    // that the two looks compared are never less than an interval apart.
    struct stat status;
    if (::lstat(QFile::encodeName(full).constData(), &status) != 0)
        return;
    const MediaQueue::Clock::time_point seenAt = MediaQueue::Clock::now();
    if (S_ISDIR(status.st_mode))
        watchTree(full, true);
    else if (S_ISREG(status.st_mode))
        queueCandidateLocked(full, status, seenAt);
}

void FileInotifyService::eventLoop()
{
    if (initialised) {
        eventThreadRunning = true;
        while (!stopEvents) {
            const inotify_event *event = watcher.readEvent(1000);
            if (event)
                handleEvent(*event);
        }
    }
    eventThreadRunning = false;
    started = false;
}

void FileInotifyService::pendingLoop()
{
    using Clock = MediaQueue::Clock;
    QList<MediaQueue::Entry> stable;
    int64_t droppedRun = 0;
    while (!stopPending) {
        Clock::time_point nextLook;
        {
            QMutexLocker locker(&pendingMutex);
            nextLook = pending.nextLook(Clock::now() + kPollInterval);
        }
        {
            // Woken early by a file queued, an owner change of the manager's
            // name or stop; each file's sizes are still compared
            // kPollInterval apart. A file goes the moment its interval is
            // over: this wait is timed as exactly as the kernel can, not up
            // to the default 50 us late. Only this one: the pauses of a
            // delivery keep the slack, so that they do not wake in the midst
            // of the send they wait for.
            std::unique_lock<std::mutex> locker(wakeMutex);
            ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
            wake.wait_until(locker, nextLook, [this] { return wakeRequested; });
            ::prctl(PR_SET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
            wakeRequested = false;
        }
        if (stopPending)
            break;
        {
            QMutexLocker locker(&pendingMutex);
            stable = pending.poll(
                [](const QString &path) -> int64_t {
                    struct stat status;
                    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? int64_t(status.st_size)
                                                                                      : -1;
                },
                Clock::now());
            // One line for a run of drops, once it is over, with its count.
            const int dropped = pending.takeDropped();
            droppedRun += dropped;
            if (dropped == 0 && droppedRun > 0) {
                vexa::SysLog::log(LOG_ERR, "FileInotifyService: %lld records dropped, the queue holds at most %d.",
                                  static_cast<long long>(droppedRun), MediaQueue::kLimit);
                droppedRun = 0;
            }
        }
        deliver(stable);
        stable.clear();
    }
}

void FileInotifyService::deliver(const QList<MediaQueue::Entry> &stable)
{
    for (const MediaQueue::Entry &entry : stable) {
        if (stopPending)
            return;
        const uint64_t ownerChanges = managerOwnerChanges;
        // A failed delivery waits for the manager's name to change owner.
        if (deliveryFailedAt == ownerChanges)
            return;
        if (managerUpAt != ownerChanges) {
            if (!managerClient->isManagerRunning(stopPending)) {
                if (!stopPending)
                    vexa::SysLog::log(LOG_INFO, vexa::filewatcher::logtext::kManagerAway);
                deliveryFailedAt = ownerChanges;
                return;
            }
            managerUpAt = ownerChanges;
        }
        const QMimeType type = mimeDatabase.mimeTypeForFile(entry.path, QMimeDatabase::MatchContent);
        if (isMediaType(type.name())) {
            QString error;
            switch (managerClient->addOneRecord(containerPath(g_homeDirectory, entry.path), type.name(),
                                                stopPending, &error)) {
            case ManagerClient::Result::Delivered:
                break;
            case ManagerClient::Result::Stopped:
                return;
            case ManagerClient::Result::Failed:
                vexa::SysLog::log(LOG_WARNING, "FileInotifyService: addOneRecord failed (%s); the records wait for the manager.",
                                  qUtf8Printable(error));
                deliveryFailedAt = ownerChanges;
                return;
            }
        }
        QMutexLocker locker(&pendingMutex);
        pending.remove(entry.id);
    }
}

} // namespace vexa::filewatcher
