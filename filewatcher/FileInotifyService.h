#pragma once

#include "FileInotifyWatcher.h"

#include <QList>
#include <QMimeDatabase>
#include <QRecursiveMutex>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace vexa {

class ManagerClient;

// Watches the user's document and media folders with inotify and reports
// each new picture or video to the manager, under the path the file has
// inside the container, once the file has stopped growing.
class FileInotifyService
{
public:
    static constexpr uint32_t kWatchMask =
        IN_MOVED_TO | IN_CREATE | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

    struct PendingFile
    {
        QString path;
        int64_t lastSize = -1;
    };

    static FileInotifyService *instance();
    // Stops and joins the threads and destroys the singleton; main calls it
    // while Qt and the bus are still there. Process exit does the same for
    // whatever is left.
    static void destroyInstance();

    int init();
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
    void queueCandidate(const QString &path);
    void queueCandidateLocked(const QString &path);
    void eventLoop();
    void pendingLoop();
    bool deliverFile(const PendingFile &entry);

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
    QList<PendingFile> pending;
};

} // namespace vexa
