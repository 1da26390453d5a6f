#pragma once

#include <QObject>
#include <QStorageInfo>
#include <QString>

namespace vexa::filewatcher {

// Waits on its own thread until the mount state of its path changes, then
// reports the path back to the watcher.
class StorageCheckWorker : public QObject
{
    Q_OBJECT
public:
    explicit StorageCheckWorker(const QString &path);

    // A FUSE file system mounted at the path, as the container mounts one.
    static bool isFuseMounted(const QStorageInfo &info);

signals:
    void statusChanged(QString path);

public slots:
    void doCheck(QString path, bool fuseMounted);

private:
    QString path;
};

} // namespace vexa::filewatcher
