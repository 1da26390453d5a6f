#pragma once

#include "DeliveryGate.h"
#include "FileInotifyWatcher.h"
#include "FolderWalk.h"
#include "MediaQueue.h"

#include <QList>
#include <QMimeDatabase>
#include <QRecursiveMutex>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>

class QDBusServiceWatcher;

namespace vexa::filewatcher {

class ManagerClient;

// Watches the user's document and media folders with inotify and reports
// each new picture or video to the manager, under the path the file has
// inside the container, once the file has stopped growing. A record the
// manager did not take stays queued and goes again after a pause, or at once
// when the manager's name gets a new owner (DeliveryGate).
class FileInotifyService
{
public:
    static constexpr uint32_t kWatchMask =
        IN_MOVED_TO | IN_CREATE | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

    static FileInotifyService *instance();
    // Stops and joins the threads and destroys the singleton; main calls it
    // while Qt and the bus are still there. Process exit does the same for
    // whatever is left.
    static void destroyInstance();

    int init();
    // Watches `path` and every folder below it, and rescans it after an
    // overflow of the event queue.
    int addRootPath(const QString &path, bool queueExisting);
    void start();
    void requestStop();
    void joinThreads();

    // The host files worth a record: pictures and videos in the user's home.
    static bool isMediaCandidate(const QString &home, const QString &path, const QString &mimeTypeName);
    // The path a file in the user's home has inside the container.
    static QString containerPath(const QString &home, const QString &path);
    static bool isMediaType(const QString &mimeTypeName);

    ~FileInotifyService();

private:
    FileInotifyService();
    FileInotifyService(const FileInotifyService &) = delete;
    FileInotifyService &operator=(const FileInotifyService &) = delete;

    bool addWatch(const QString &path);
    int watchTree(const QString &path, bool queueExisting);
    void walkDirectory(const QString &path, bool queueExisting);

    // Walks the folders (FolderWalk) and queues what they hold that the
    // walk was asked to find, in the order it changed.
    void walk(std::vector<FolderWalk::Folder> folders);
    // `status`: the file as its finder looked at it (its identity for the
    // recent files). `seenAt`: when the event's own look took it, which is
    // then the file's first look at its size; none for a file a walk found,
    // whose first look comes at the pending thread's next poll.
    void queueCandidate(const QString &path, const struct stat &status,
                        MediaQueue::Clock::time_point seenAt = MediaQueue::Clock::time_point());
    void queueCandidateLocked(const QString &path, const struct stat &status, MediaQueue::Clock::time_point seenAt);
    void handleEvent(const inotify_event &event);
    void eventLoop();
    void pendingLoop();
    // Delivers the stable entries in order, outside the queue's lock, until
    // one cannot be delivered or the service stops. `ownerChanges`: the
    // count the round's decisions hold to.
    void deliver(const QList<MediaQueue::Entry> &stable, uint64_t ownerChanges);
    // The record being sent went (`done`) or did not; the queue's bound
    // follows what the gate now says.
    void sent(bool done, uint64_t ownerChanges);
    void wakePending();

    QRecursiveMutex watchMutex;
    QRecursiveMutex pendingMutex;
    std::atomic<bool> initialised{false};
    std::atomic<bool> started{false};
    std::atomic<bool> eventThreadRunning{false};
    std::thread eventThread;
    std::thread pendingThread;
    std::atomic<bool> stopEvents{false};
    std::atomic<bool> stopPending{false};
    FileInotifyWatcher watcher;
    QMimeDatabase mimeDatabase;
    std::unique_ptr<ManagerClient> managerClient;
    MediaQueue pending;
    QStringList roots;
    // Under watchMutex, with the folders that failed.
    FolderWalk folderWalk;
    // While a walk's finds are queued: the change time it looked back to.
    int64_t walkingSinceNs = FolderWalk::kNone;
    // Paths queued since the event queue was last seen empty, or since a
    // folder that failed, with their inodes and when they were queued, so
    // that a rescan does not report again what was reported already.
    std::deque<std::pair<QString, int64_t>> recentOrder;
    QSet<QString> recent;

    // Owner changes of the manager's name, counted on the main thread.
    std::atomic<uint64_t> managerOwnerChanges{0};
    QDBusServiceWatcher *managerWatcher = nullptr;
    std::mutex wakeMutex;
    std::condition_variable wake;
    bool wakeRequested = false;
    // Pending thread only.
    DeliveryGate gate;
};

} // namespace vexa::filewatcher
