#include "FileInotifyService.h"

#include "FolderWalk.h"
#include "ManagerClient.h"
#include "SysLog.h"
#include "UniqueFd.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QFile>
#include <QMimeType>
#include <QMutexLocker>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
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

// The MIME type of the file at `path` by its content; empty when it is gone
// or no regular file (opened without blocking: a FIFO put in its place
// never holds the thread). False, with errno, when it could not be opened
// for want of descriptors or memory: that passes, and the file is tried
// again.
bool typeByContent(const QMimeDatabase &database, const QString &path, QString *name)
{
    name->clear();
    UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid())
        return errno != EMFILE && errno != ENFILE && errno != ENOMEM;
    struct stat status;
    QFile file;
    if (::fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode)
        && file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        *name = database.mimeTypeForData(&file).name();
    return true;
}

// How often the sizes of queued files are compared.
constexpr std::chrono::milliseconds kPollInterval(100);
// How many queued paths a rescan remembers as reported at most. They are
// kept only from the last time the event queue was seen empty on, which is
// all a rescan looks back to: this many are some 15 MB, and more can only
// be queued while the watcher never once catches up with its events.
constexpr size_t kRecentLimit = 100000;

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
    , folderWalk([this](const QString &path) { return !addWatch(path); },
                 [this](const QString &path) { return watcher.isWatched(path); })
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
    // The MIME database is read at its first use: read now, so that a file
    // found later, when the process may have run out of descriptors, is
    // still known by its name.
    mimeDatabase.mimeTypeForName(QStringLiteral("image/jpeg"));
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
    walk({FolderWalk::Folder{QFile::encodeName(path), queueExisting ? FolderWalk::kAll : FolderWalk::kNone}});
}

void FileInotifyService::walk(std::vector<FolderWalk::Folder> folders)
{
    int64_t oldest = FolderWalk::kNone;
    for (const FolderWalk::Folder &folder : folders)
        oldest = std::min(oldest, folder.sinceNs);
    const std::vector<FolderWalk::Found> found = folderWalk.walk(std::move(folders));
    // What the walk looked back to, it may find again: remembered for it.
    walkingSinceNs = oldest;
    for (const FolderWalk::Found &file : found)
        queueCandidate(file.path, file.status);
    walkingSinceNs = FolderWalk::kNone;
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
    // after lost events, or the walk of a folder that failed, finds it again;
    // a new file under an old name is new. A rescan looks back to the last
    // time the event queue was seen empty, a folder that failed to when it
    // failed: what was queued before both is never found again.
    const int64_t keepFrom = std::min({watcher.lastDrainedNs() - FolderWalk::kClockSlackNs,
                                       folderWalk.oldestFailure(), walkingSinceNs});
    while (!recentOrder.empty() && (recentOrder.front().second < keepFrom || recentOrder.size() >= kRecentLimit)) {
        recent.remove(recentOrder.front().first);
        recentOrder.pop_front();
    }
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
    recentOrder.emplace_back(key, FolderWalk::nowNs());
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
        vexa::SysLog::log(LOG_ERR,
                          "FileInotifyService: inotify event queue overflowed, rescanning the watched folders.");
        // Events from the last moment the queue was seen empty on may be
        // lost: whatever changed since then is looked at again, with the
        // folders that failed before, in one walk that queues its finds in
        // the order they came.
        const int64_t since = watcher.lastDrainedNs() - FolderWalk::kClockSlackNs;
        QMutexLocker locker(&watchMutex);
        std::vector<FolderWalk::Folder> folders = folderWalk.takeFailed();
        for (const QString &root : qAsConst(roots))
            folders.push_back(FolderWalk::Folder{QFile::encodeName(root), since});
        walk(std::move(folders));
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
    {
        // Something happened here: a folder here that failed before (out of
        // descriptors, say) is tried again first, as it came first.
        QMutexLocker locker(&watchMutex);
        std::vector<FolderWalk::Folder> again = folderWalk.takeFailed(directory);
        if (!again.empty())
            walk(std::move(again));
    }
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
    using Looks = MediaQueue::Looks;
    QList<MediaQueue::Entry> stable;
    // Drops not told yet, and when the last of them came.
    int64_t droppedRun = 0;
    Clock::time_point lastDrop;
    while (!stopPending) {
        // One count of the manager's owner changes for the whole round: the
        // queue's bound and the deliveries agree on whether it is away. A
        // change meanwhile wakes the next round.
        const uint64_t ownerChanges = managerOwnerChanges;
        Clock::time_point due;
        {
            const bool waiting = gate.turn(Clock::now(), ownerChanges) == DeliveryGate::Turn::Wait;
            QMutexLocker locker(&pendingMutex);
            pending.setBounded(gate.held(ownerChanges));
            due = std::min(pending.nextLook(Clock::time_point::max(), waiting ? Looks::Unsettled : Looks::All),
                           gate.pauseEnds(ownerChanges));
        }
        // A run of drops is told once none came for an interval.
        if (droppedRun > 0)
            due = std::min(due, lastDrop + kPollInterval);
        {
            // Woken early by a file queued, an owner change of the manager's
            // name or stop; with nothing due, only by those. Each file's
            // sizes are still compared kPollInterval apart. A file goes the
            // moment its interval is over: this wait is timed as exactly as
            // the kernel can, not up to the default 50 us late. Only this
            // one: the pauses of a delivery keep the slack, so that they do
            // not wake in the midst of the send they wait for.
            std::unique_lock<std::mutex> locker(wakeMutex);
            ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
            if (due == Clock::time_point::max())
                wake.wait(locker, [this] { return wakeRequested; });
            else
                wake.wait_until(locker, due, [this] { return wakeRequested; });
            ::prctl(PR_SET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
            wakeRequested = false;
        }
        if (stopPending)
            break;
        const Clock::time_point now = Clock::now();
        const bool waiting = gate.turn(now, ownerChanges) == DeliveryGate::Turn::Wait;
        {
            QMutexLocker locker(&pendingMutex);
            // While the records wait, only the files still growing are
            // looked at: ten thousand waiting cost nothing.
            stable = pending.poll(
                [](const QString &path) -> int64_t {
                    struct stat status;
                    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? int64_t(status.st_size)
                                                                                      : -1;
                },
                now, waiting ? Looks::Unsettled : Looks::All);
            if (const int dropped = pending.takeDropped()) {
                droppedRun += dropped;
                lastDrop = now;
            } else if (droppedRun > 0 && now - lastDrop >= kPollInterval) {
                vexa::SysLog::log(LOG_ERR, "FileInotifyService: %lld records dropped, the queue holds at most %d.",
                                  static_cast<long long>(droppedRun), MediaQueue::kLimit);
                droppedRun = 0;
            }
        }
        if (!waiting)
            deliver(stable, ownerChanges);
        stable.clear();
    }
}

void FileInotifyService::sent(bool done, uint64_t ownerChanges)
{
    QMutexLocker locker(&pendingMutex);
    pending.sent(done);
    // A record refused bounds the queue from now on, one taken lifts the
    // bound before the next is sent: a burst that comes meanwhile is whole.
    pending.setBounded(gate.held(ownerChanges));
}

void FileInotifyService::deliver(const QList<MediaQueue::Entry> &stable, uint64_t ownerChanges)
{
    using Clock = DeliveryGate::Clock;
    for (const MediaQueue::Entry &entry : stable) {
        if (stopPending)
            return;
        switch (gate.turn(Clock::now(), ownerChanges)) {
        case DeliveryGate::Turn::Wait:
            return;
        case DeliveryGate::Turn::AskOwner:
            if (!managerClient->isManagerRunning(stopPending)) {
                if (stopPending)
                    return;
                // Nothing goes until its name gets an owner; meanwhile the
                // queue holds at most its bound.
                vexa::SysLog::log(LOG_INFO, "FileInotifyService: The manager is not running; the records wait for it.");
                gate.managerAway(ownerChanges);
                QMutexLocker locker(&pendingMutex);
                pending.setBounded(true);
                return;
            }
            gate.managerFound(ownerChanges);
            break;
        case DeliveryGate::Turn::Deliver:
            break;
        }
        {
            // While the records were held the bound may have dropped this
            // one since it was found still.
            QMutexLocker locker(&pendingMutex);
            if (!pending.send(entry.id))
                continue;
        }
        QString type;
        if (!typeByContent(mimeDatabase, entry.path, &type)) {
            const int error = errno;
            const auto pause = gate.failed(Clock::now(), ownerChanges);
            sent(false, ownerChanges);
            vexa::SysLog::log(LOG_ERR, "FileInotifyService: Failed to read %s: %s; it is tried again in %lld s.",
                              qUtf8Printable(entry.path), std::strerror(error),
                              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(pause).count()));
            return;
        }
        if (isMediaType(type)) {
            QString error;
            switch (managerClient->addOneRecord(containerPath(g_homeDirectory, entry.path), type, stopPending,
                                                &error)) {
            case ManagerClient::Result::Delivered:
                gate.taken();
                break;
            case ManagerClient::Result::Stopped:
                sent(false, ownerChanges);
                return;
            case ManagerClient::Result::Failed: {
                const auto pause = gate.failed(Clock::now(), ownerChanges);
                sent(false, ownerChanges);
                vexa::SysLog::log(
                    LOG_WARNING, "FileInotifyService: addOneRecord failed (%s); it goes again in %lld s.",
                    qUtf8Printable(error),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(pause).count()));
                return;
            }
            }
        }
        sent(true, ownerChanges);
    }
}

} // namespace vexa::filewatcher
