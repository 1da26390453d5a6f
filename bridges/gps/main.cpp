#include "DbusAdaptor.h"
#include "ThreadPool.h"
#include "VexaGps.h"

#include "InstanceLock.h"

#include <QCoreApplication>

using vexa::bridge::ThreadPool;
using vexa::gps::DbusAdaptor;
using vexa::gps::VexaGps;

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);

    vexa::InstanceLock lock;
    const auto outcome = lock.acquire(vexa::InstanceLock::userLock("olvex-vexa-gps-server"));
    if (outcome != vexa::InstanceLock::Outcome::Taken)
        return -1;
    ThreadPool::instance()->setExitWait(2000);

    DbusAdaptor adaptor;
    adaptor.publish();
    VexaGps gps;
    gps.startBridge();

    const int result = app.exec();
    lock.release();
    return result;
}
