/*
 * Polls the storage at a path every two seconds on the worker's thread and emits statusChanged
 * once it is no longer valid and ready, or its FUSE state differs from the caller's.
 */
#include "StorageCheckWorker.h"

#include <QThread>

namespace vexa::filewatcher {

StorageCheckWorker::StorageCheckWorker(const QString &path)
    : path(path)
{
}

bool StorageCheckWorker::isFuseMounted(const QStorageInfo &info)
{
    return info.device() == "/dev/fuse" && info.fileSystemType() == "fuse";
}

void StorageCheckWorker::doCheck(QString checkedPath, bool fuseMounted)
{
    // A request meant for another worker's path is ignored.
    if (checkedPath != path)
        return;
    for (;;) {
        const QStorageInfo info(checkedPath);
        QThread::sleep(2);
        if (!info.isValid() || !info.isReady())
            break;
        if (isFuseMounted(info) != fuseMounted)
            break;
    }
    emit statusChanged(checkedPath);
}

} // namespace vexa::filewatcher
