/*
 * Waits for one path to appear, checking once a second, then emits the one of four signals that
 * the check type selects. Types outside 0 to 3 emit nothing.
 */
#include "DirectoryCheckWorker.h"

#include <QFileInfo>
#include <QThread>

namespace vexa::filewatcher {

DirectoryCheckWorker::DirectoryCheckWorker(const QString &path)
    : path(path)
{
}

void DirectoryCheckWorker::doCheck(QString checkedPath, int checkType)
{
    // Every worker hears every check; only its own path concerns it.
    if (checkedPath != path)
        return;
    // Blocks this worker's thread until the path exists, with no time limit.
    while (!QFileInfo(checkedPath).exists())
        QThread::sleep(1);
    switch (checkType) {
    case 0:
        emit addPath(checkedPath);
        break;
    case 1:
        emit pendingAddPath(checkedPath);
        break;
    case 2:
        emit dependAddPath(checkedPath);
        break;
    case 3:
        emit linkAddPath(checkedPath);
        break;
    default:
        break;
    }
}

} // namespace vexa::filewatcher
