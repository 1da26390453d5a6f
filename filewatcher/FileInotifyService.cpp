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
    : watcher(clock)
    , managerClient(new ManagerClient)
    , userFolders(::getuid())
    , folderWalk([this](const QString &path) { return !addWatch(path); },
                 [this](const QString &path) { return watcher.isWatched(path); }, clock)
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
    if (!initialised)
        return -1;
    QMutexLocker locker(&watchMutex);
    const QString place = userFolders.settle(path);
    // Its name in the parent tells when it is made anew, or made at all:
    // only the names made there are heard of, not what is written.
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash >= 0)
        watcher.addWatch(slash == 0 ? QStringLiteral("/") : path.left(slash), kParentMask);
    if (place.isEmpty())
        return -1;
    walkDirectory(place, queueExisting);
    return 0;
}

void FileInotifyService::userFolderAppeared(const QString &name)
{
    // Caller holds watchMutex.
    const QString place = userFolders.settle(name);
    // A link made anew to the folder watched already brings nothing new.
    if (!place.isEmpty() && !watcher.isWatched(place))
        walkDirectory(place, true);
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

void FileInotifyService::walk(std::vector<FolderWalk::Folder> folders, bool counted)
{
    int64_t oldest = FolderWalk::kNone;
    for (const FolderWalk::Folder &folder : folders)
        oldest = std::min(oldest, folder.sinceNs);
    const std::vector<FolderWalk::Found> found = folderWalk.walk(std::move(folders));
    // What the walk looked back to, it may find again: remembered for it.
    walkingSinceNs = oldest;
    // Found by a walk: whether its writer is done, no close may tell.
    countingLeftOut = counted;
    for (const FolderWalk::Found &file : found)
        queueCandidate(userFolders.reported(file.path), file.status, MediaQueue::Arrival::Settling);
    countingLeftOut = true;
    walkingSinceNs = FolderWalk::kNone;
}

void FileInotifyService::walkLeftOut()
{
    QMutexLocker locker(&watchMutex);
    leftOutPending = false;
    walk(folderWalk.takeLater(), false);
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

bool FileInotifyService::candidateByName(const QString &path) const
{
    return isMediaCandidate(g_homeDirectory, path,
                            mimeDatabase.mimeTypeForFile(path, QMimeDatabase::MatchExtension).name());
}

void FileInotifyService::queueCandidate(const QString &path, const struct stat &status, MediaQueue::Arrival arrival,
                                        MediaQueue::Clock::time_point seenAt)
{
    if (!candidateByName(path))
        return;
    // The same file under the same path is queued once, also when a rescan
    // after lost events, the walk of a folder that failed, or of one that
    // held files left out, finds it again; a new file under an old name is
    // new. A rescan looks back to the last time the event queue was seen
    // empty, the others to when their folder failed or a file was left out:
    // what was queued before all of them is never found again.
    recent.keepFrom(std::min({watcher.lastDrainedNs() - FolderWalk::kClockSlackNs, folderWalk.oldestMark(),
                              walkingSinceNs}));
    if (recent.contains(path, status))
        return;
    // Still being written: its writer's close tells when it is whole.
    if (arrival == MediaQueue::Arrival::Settling && unclosed.contains(path, status))
        return;
    if (leftOutPending) {
        leaveOut(path, status);
        return;
    }
    {
        QMutexLocker locker(&pendingMutex);
        const bool looked = seenAt != MediaQueue::Clock::time_point();
        switch (pending.add(path, looked ? int64_t(status.st_size) : -1, seenAt, arrival)) {
        case MediaQueue::Added::Queued:
            break;
        case MediaQueue::Added::Known:
            return;
        case MediaQueue::Added::Full:
            locker.unlock();
            leaveOut(path, status);
            return;
        }
    }
    recent.insert(path, status, clock.now());
    // Its first look is now (or was the event's); its second, and its
    // delivery, an interval later; a whole one goes at once.
    wakePending();
}

void FileInotifyService::leaveOut(const QString &path, const struct stat &status)
{
    folderWalk.later(path.left(path.lastIndexOf(QLatin1Char('/'))),
                     clock.momentOf(FolderWalk::changeTimeNs(status)) - FolderWalk::kClockSlackNs);
    leftOutPending = true;
    // The first of a run wakes the pending thread, which tells of the run
    // once it is over.
    if (countingLeftOut && leftOutCount.fetch_add(1) == 0)
        wakePending();
}

void FileInotifyService::fileCreated(const QString &path, const struct stat &status)
{
    if (!candidateByName(path))
        return;
    if (recent.contains(path, status)) {
        // The walk of its new folder found it, being written, before this
        // event came: its close is to come, and decides.
        QMutexLocker locker(&pendingMutex);
        if (!pending.remove(path))
            return;
        recent.remove(path, status);
    }
    if (!unclosed.add(path, status))
        queueCandidate(path, status, MediaQueue::Arrival::Settling);
}

void FileInotifyService::fileWhole(const QString &path, const struct stat &status,
                                   MediaQueue::Clock::time_point seenAt)
{
    // An empty file is no picture yet: it waits for the writer that fills it.
    if (status.st_size == 0 && unclosed.add(path, status))
        return;
    queueCandidate(path, status, MediaQueue::Arrival::Whole, seenAt);
}

void FileInotifyService::handleEvent(const inotify_event &event)
{
    if (event.mask & IN_Q_OVERFLOW) {
        vexa::SysLog::log(LOG_ERR,
                          "FileInotifyService: inotify event queue overflowed, rescanning the watched folders.");
        // Events from the last moment the queue was seen empty on may be
        // lost: whatever changed since then is looked at again, with the
        // folders that failed before, in one walk that queues its finds in
        // the order they came. A user folder made anew meanwhile is not
        // watched yet, and all it holds counts. Closes may be lost too: the
        // files still being written are found again, by their size.
        const int64_t since = watcher.lastDrainedNs() - FolderWalk::kClockSlackNs;
        QMutexLocker locker(&watchMutex);
        unclosed.clear();
        std::vector<FolderWalk::Folder> folders = folderWalk.takeFailed();
        for (const QString &name : userFolders.names()) {
            const QString place = userFolders.settle(name);
            if (!place.isEmpty())
                folders.push_back(FolderWalk::Folder{QFile::encodeName(place), since});
        }
        if (leftOutPending) {
            // Whatever this walk found would be left out too, the files left
            // out before among it: the walk that finds those finds these.
            for (const FolderWalk::Folder &folder : folders)
                folderWalk.later(QFile::decodeName(folder.path), folder.sinceNs);
            return;
        }
        walk(std::move(folders), false);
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
    if ((event.mask & (IN_MOVED_TO | IN_CREATE | IN_CLOSE_WRITE)) == 0 || event.len == 0)
        return;
    const QString directory = watcher.pathOfWatch(event.wd);
    if (directory.isEmpty())
        return;
    // The name is zero-padded within len; read it within that bound.
    const QString full =
        directory + QLatin1Char('/') + QString::fromUtf8(event.name, int(strnlen(event.name, event.len)));
    QMutexLocker locker(&watchMutex);
    {
        // Something happened here: a folder here that failed before (out of
        // descriptors, say) is tried again first, as it came first.
        std::vector<FolderWalk::Folder> again = folderWalk.takeFailed(directory);
        if (!again.empty())
            walk(std::move(again), false);
    }
    if ((event.mask & (IN_MOVED_TO | IN_CREATE)) && userFolders.isName(full)) {
        userFolderAppeared(full);
        return;
    }
    // Outside the watched trees: a user folder's parent, watched for the
    // folder's name only.
    if (!userFolders.covers(directory))
        return;
    // The look that tells a folder from a file is the file's first look at
    // its size: its interval runs from the event, not from the moment the
    // service got round to queueing it. The time is taken after the look, so
    // that the two looks compared are never less than an interval apart.
    struct stat status;
    if (::lstat(QFile::encodeName(full).constData(), &status) != 0)
        return;
    const MediaQueue::Clock::time_point seenAt = MediaQueue::Clock::now();
    if (S_ISDIR(status.st_mode)) {
        if (event.mask & (IN_MOVED_TO | IN_CREATE))
            walkDirectory(full, true);
        return;
    }
    if (!S_ISREG(status.st_mode))
        return;
    const QString path = userFolders.reported(full);
    if ((event.mask & IN_CREATE) && status.st_nlink <= 1) {
        fileCreated(path, status);
    } else if (event.mask & (IN_MOVED_TO | IN_CREATE)) {
        // Moved in, or a new name linked to a file that was there already:
        // no writer made it here. It takes the name of one being written.
        unclosed.remove(path);
        fileWhole(path, status, seenAt);
    } else if (unclosed.take(path, status)) {
        // Closed by the writer that made it. A file written again in place
        // was reported when it was new.
        fileWhole(path, status, seenAt);
    }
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
    // Records left out and not told yet, and when the last of them came.
    int64_t leftOutRun = 0;
    Clock::time_point lastLeftOut;
    while (!stopPending) {
        // Once the queue has room again, the files left out are looked for
        // where they were found; those it has no room for again are left
        // out again (and not counted twice).
        bool room;
        {
            QMutexLocker locker(&pendingMutex);
            room = pending.hasRoom();
        }
        if (room && leftOutPending)
            walkLeftOut();
        // One count of the manager's owner changes for the whole round: the
        // looks and the deliveries agree on whether it is away. A change
        // meanwhile wakes the next round.
        const uint64_t ownerChanges = managerOwnerChanges;
        Clock::time_point due;
        {
            const bool waiting = gate.turn(Clock::now(), ownerChanges) == DeliveryGate::Turn::Wait;
            QMutexLocker locker(&pendingMutex);
            due = std::min(pending.nextLook(Clock::time_point::max(), waiting ? Looks::Unsettled : Looks::All),
                           gate.pauseEnds(ownerChanges));
        }
        // A run of records left out is told once none came for an interval.
        if (leftOutRun > 0)
            due = std::min(due, lastLeftOut + kPollInterval);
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
        }
        if (const int64_t left = leftOutCount.exchange(0)) {
            leftOutRun += left;
            lastLeftOut = now;
        } else if (leftOutRun > 0 && now - lastLeftOut >= kPollInterval) {
            vexa::SysLog::log(LOG_ERR, "FileInotifyService: %lld records left to a rescan, the queue holds at most %d.",
                              static_cast<long long>(leftOutRun), MediaQueue::kLimit);
            leftOutRun = 0;
        }
        if (!waiting)
            deliver(stable, ownerChanges);
        stable.clear();
    }
}

void FileInotifyService::sent(bool done)
{
    QMutexLocker locker(&pendingMutex);
    pending.sent(done);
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
                // Nothing goes until its name gets an owner.
                vexa::SysLog::log(LOG_INFO, "FileInotifyService: The manager is not running; the records wait for it.");
                gate.managerAway(ownerChanges);
                return;
            }
            gate.managerFound(ownerChanges);
            break;
        case DeliveryGate::Turn::Deliver:
            break;
        }
        {
            // Taken back since it was found still: its writer was still at
            // it (fileCreated).
            QMutexLocker locker(&pendingMutex);
            if (!pending.send(entry.id))
                continue;
        }
        QString type;
        if (!typeByContent(mimeDatabase, entry.path, &type)) {
            const int error = errno;
            const auto pause = gate.failed(Clock::now(), ownerChanges);
            sent(false);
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
                sent(false);
                return;
            case ManagerClient::Result::Failed: {
                const auto pause = gate.failed(Clock::now(), ownerChanges);
                sent(false);
                vexa::SysLog::log(
                    LOG_WARNING, "FileInotifyService: addOneRecord failed (%s); it goes again in %lld s.",
                    qUtf8Printable(error),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(pause).count()));
                return;
            }
            }
        }
        sent(true);
    }
}

} // namespace vexa::filewatcher
