#pragma once

#include "ContainerBridge.h"
#include "Daemon.h"
#include "InstanceLock.h"
#include "ThreadPool.h"

#include <QCoreApplication>
#include <QString>

namespace vexa::bridge {

// The sensor and GPS bridges: what a desktop client passes on D-Bus goes to
// the readers of one container socket as fixed records (RecordReaders), sent
// by the one process-wide worker `Worker::instance()`, whose initData()
// serves the socket on a pool thread.
template <class Worker>
class RecordBridge : public ContainerBridge
{
public:
    void startBridge() { startWorker(Worker::instance(), &Worker::initData); }
};

// What tells the two apart at start-up.
struct RecordBridgeNames
{
    // The program's name, which names its lock.
    const char *program;
    // Its service on the session bus, served at "/".
    const char *service;
    // The LOG_ERR line of a refused name; its %s is the reason.
    const char *refusalLine;
};

// Their run(), alike but for the names: the lock, the pool that waits for its
// threads at exit, the D-Bus face (a refusal is logged and the bridge serves
// on without it), the bridge itself, the event loop.
template <class Adaptor, class Bridge>
Exit runRecordBridge(int &argc, char *argv[], const RecordBridgeNames &names)
{
    // Never destroyed: the worker may still use Qt when the process leaves.
    auto *app = new QCoreApplication(argc, argv);

    InstanceLock lock;
    const InstanceLock::Outcome locked = lock.acquire(InstanceLock::userLock(names.program));
    if (locked != InstanceLock::Outcome::Taken)
        return locked == InstanceLock::Outcome::Held ? Ending::AnotherInstance : Ending::NoLock;
    ThreadPool::instance()->setExitWait(2000);

    Adaptor adaptor;
    Daemon::publish(&adaptor, {QString::fromLatin1(names.service), QStringLiteral("/"), QDBusConnection::ExportAllSlots},
                    {false, names.refusalLine});
    Bridge bridge;
    bridge.startBridge();

    const int result = app->exec();
    lock.release();
    return Exit::loopLeft(result);
}

} // namespace vexa::bridge
