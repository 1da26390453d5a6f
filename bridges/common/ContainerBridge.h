#pragma once

#include "ThreadPool.h"

#include <QObject>
#include <QString>

namespace vexa::bridge {

// A bridge's object on the main thread: it runs the bridge's worker on a
// thread of the pool and ends the process when the user's container stops.
class ContainerBridge : public QObject
{
    Q_OBJECT
public:
    explicit ContainerBridge(QObject *parent = nullptr);

    // Runs `init` of `worker` on a new thread of the pool, and from now on
    // follows the container daemon's "Stopped". A socket folder that other
    // accounts can search is named first: the peer rule keeps them out, and
    // the folder is not ours to change.
    template <class Worker>
    void startWorker(Worker *worker, void (Worker::*init)())
    {
        warnIfSocketFolderOpen();
        ThreadPool::instance()->start(worker, init);
        followContainer();
    }

public slots:
    // Ends the process with 0 when `container` is the user's own.
    void onStopApplication(QString container);

private:
    static void warnIfSocketFolderOpen();
    void followContainer();
};

} // namespace vexa::bridge
