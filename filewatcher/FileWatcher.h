#pragma once

#include "WatchPathTables.h"

#include <QMap>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>

#include <atomic>

class QFileSystemWatcher;
class QThread;

namespace vexa::filewatcher {

class DirectoryCheckWorker;
class StorageCheckWorker;

// The daemon's object on the session bus. It ends the daemon when the
// user's container stops, clears the desktop of links the container left,
// and keeps the links of its watch-path tables in step with their paths.
class FileWatcher : public QObject
{
    Q_OBJECT
public:
    static FileWatcher *instance();

    // The daemon's object has empty tables; a filled set is for trying the
    // link keeping on its own.
    explicit FileWatcher(const WatchPathTables &tables = WatchPathTables());
    ~FileWatcher() override;

    void startWatching();

    void removeStaleDesktopLinks();
    bool hasInstalledApps();
    int setCustomIcon(const char *path, const char *iconPath);

    void makeLink(const QString &linkPath, const QString &target, const QString &iconPath);
    void makePlainLink(const QString &linkPath, const QString &target);
    void removeLink(const QString &linkPath);
    void refreshDependLink(const QString &path);
    void checkDependLink(const QString &path);

    // The container's list of installed applications.
    QString installedAppsPath() const;
    // The four desktop folder names of the container's data, as the user
    // reads them and untranslated.
    static QStringList dataFolderNames();

signals:
    void check(QString path, int checkType);
    void checkStorage(QString path, bool fuseMounted);

public slots:
    void addWatchPath(QString path);
    void pendingAddWatchPath(QString path);
    void dependAddWatchPath(QString path);
    void linkAddWatchPath(QString path);
    void directoryUpdated(QString path);
    void pendingDirectoryUpdated(QString path);
    void dependDirectoryUpdated(QString path);
    void linkDirectoryUpdated(QString path);
    void fileUpdated(QString path);
    void storageStatusChanged(QString path);
    void start();
    void stop();
    void onContainerStopped(QString container);

private:
    void createWatchers();
    void startDirectoryWorker(const QString &path, const char *addSignal, const char *addSlot);
    void startStorageWorker(const QString &path);
    void startThread(QObject *worker, const QString &path);
    bool hasDirectoryWorker(const QString &path);
    bool isFuseMounted(const QString &path) const;

    QFileSystemWatcher *normalWatcher = nullptr;
    QFileSystemWatcher *pendingWatcher = nullptr;
    QFileSystemWatcher *dependWatcher = nullptr;
    QFileSystemWatcher *linkWatcher = nullptr;
    WatchPathTables tables;
    int uid = 0;
    QString userName;
    QString m_containerName;
    QString m_legacyContainerName;
    std::atomic<int> started{0};
    QMap<QString, QThread *> threads;
    QMap<QString, DirectoryCheckWorker *> directoryWorkers;
    QMap<QString, StorageCheckWorker *> storageWorkers;
    QRecursiveMutex mutex;

    static FileWatcher *s_instance;
};

} // namespace vexa::filewatcher
