#pragma once

#include "Daemon.h"
#include "InstanceLock.h"
#include "ThreadPool.h"

#include <QCoreApplication>
#include <QString>

#include <optional>

namespace vexa::bridge {

// The sensor and GPS bridges start alike and differ only in names: the
// lock, the pool that waits for its threads at exit, the D-Bus face (a
// refusal is logged and the bridge serves on without it), the bridge itself,
// the event loop.
struct SingleClientBridge
{
    // The program's name, which names its lock.
    const char *program;
    // Its service on the session bus, served at "/".
    const char *service;
    // The LOG_ERR line of a refused name; its %s is the reason.
    const char *refusalLine;
};

template <class Adaptor, class Bridge>
int runSingleClientBridge(int argc, char *argv[], const SingleClientBridge &names)
{
    QCoreApplication app(argc, argv);

    InstanceLock lock;
    if (lock.acquire(InstanceLock::userLock(names.program)) != InstanceLock::Outcome::Taken)
        return -1;
    ThreadPool::instance()->setExitWait(2000);

    Adaptor adaptor;
    Daemon::publish(&adaptor,
                    {QString::fromLatin1(names.service), QStringLiteral("/"), QDBusConnection::ExportAllSlots},
                    {std::nullopt, false, names.refusalLine});
    Bridge bridge;
    bridge.startBridge();

    const int result = app.exec();
    lock.release();
    return result;
}

} // namespace vexa::bridge
