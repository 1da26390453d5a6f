#pragma once

#include "DeliveryGate.h"
#include "FileInotifyWatcher.h"
#include "FolderWalk.h"
#include "MediaQueue.h"
#include "RecentFiles.h"
#include "RescanClock.h"
#include "UnclosedFiles.h"
#include "UserFolders.h"

#include <QList>
#include <QMimeDatabase>
#include <QRecursiveMutex>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <vector>

class QDBusServiceWatcher;

namespace vexa::filewatcher {

class ManagerClient;

// Watches the user's document and media folders with inotify and reports
// each new picture or video to the manager, under the path the file has
// inside the container, once the file is whole: its writer closed it, it was
// moved in, or (found by a walk, when no close will tell) its size holds
// still. A record the manager did not take stays queued and goes again after
// a pause, or at once when the manager's name gets a new owner
// (DeliveryGate). What the queue has no room for is looked for again once it
// has: nothing is dropped.
class FileInotifyService
{
public:
    static constexpr uint32_t kWatchMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE_SELF | IN_MOVE_SELF
                                           | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
    // A user folder's parent is watched for the names made in it only.
    static constexpr uint32_t kParentMask = IN_MOVED_TO | IN_CREATE | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;

    static FileInotifyService *instance();
    // Stops and joins the threads and destroys the singleton; main calls it
    // while Qt and the bus are still there. Process exit does the same for
    // whatever is left.
    static void destroyInstance();

    int init();
    // Watches the user folder `path` and every folder below it, and rescans
    // it after an overflow of the event queue. A folder missing now, or
    // removed later, is watched once it appears (UserFolders): its parent is
    // watched for its name. -1 when it has no place to watch now.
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
    void walkDirectory(const QString &path, bool queueExisting);
    // A user folder's name came to be (made, moved or linked in): its place
    // is watched, and what it holds is new, unless that place is watched
    // already.
    void userFolderAppeared(const QString &name);

    // Walks the folders (FolderWalk) and queues what they hold that the
    // walk was asked to find, in the order it changed. `counted`: what the
    // queue has no room for is told of as left out; not so for a walk that
    // may find what was left out, or told of, before (a rescan, the walk of
    // a folder that failed or of what was left out).
    void walk(std::vector<FolderWalk::Folder> folders, bool counted = true);
    // Walks again the folders that held files the queue had no room for;
    // the pending thread calls it once the queue has room.
    void walkLeftOut();
    // Whether the file at `path` (as reported) is worth a record by its name.
    bool candidateByName(const QString &path) const;
    // `path`: as reported (UserFolders::reported). `status`: the file as its
    // finder looked at it (its identity for the recent files). `seenAt`:
    // when the event's own look took it, which is then the file's first look
    // at its size; none for a file a walk found, whose first look comes at
    // the pending thread's next poll. Caller holds watchMutex.
    void queueCandidate(const QString &path, const struct stat &status, MediaQueue::Arrival arrival,
                        MediaQueue::Clock::time_point seenAt = MediaQueue::Clock::time_point());
    // The queue has no room for the file: its folder is walked again, from
    // the file's change time, once it has.
    void leaveOut(const QString &path, const struct stat &status);
    // The events of a file, under watchMutex.
    void fileCreated(const QString &path, const struct stat &status);
    void fileWhole(const QString &path, const struct stat &status, MediaQueue::Clock::time_point seenAt);
    void handleEvent(const inotify_event &event);
    void eventLoop();
    void pendingLoop();
    // Delivers the stable entries in order, outside the queue's lock, until
    // one cannot be delivered or the service stops. `ownerChanges`: the
    // count the round's decisions hold to.
    void deliver(const QList<MediaQueue::Entry> &stable, uint64_t ownerChanges);
    // The record being sent went (`done`) or did not.
    void sent(bool done);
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
    RescanClock clock;
    FileInotifyWatcher watcher;
    QMimeDatabase mimeDatabase;
    std::unique_ptr<ManagerClient> managerClient;
    MediaQueue pending;
    // Under watchMutex: the user folders, the files being written, and the
    // walk with the folders that failed or hold files left out.
    UserFolders userFolders;
    UnclosedFiles unclosed;
    FolderWalk folderWalk;
    // While a walk's finds are queued: the moment it looked back to.
    int64_t walkingSinceNs = FolderWalk::kNone;
    // Set while files are left out (FolderWalk::later), until the walk that
    // finds them again: a file found meanwhile is left out too, so that none
    // goes ahead of those that came before it.
    std::atomic<bool> leftOutPending{false};
    // Whether what is left out now is told of (walk's `counted`).
    bool countingLeftOut = true;
    // Records left out since the pending thread last counted them.
    std::atomic<int64_t> leftOutCount{0};
    // Under watchMutex: the files queued since the event queue was last seen
    // empty, since a folder failed or since a file was left out.
    RecentFiles recent;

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
