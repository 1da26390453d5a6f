#include "DbusAdaptor.h"
#include "ThreadPool.h"
#include "VexaSensor.h"

#include "InstanceLock.h"

#include <QCoreApplication>

using vexa::bridge::ThreadPool;
using vexa::sensor::DbusAdaptor;
using vexa::sensor::VexaSensor;

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);

    vexa::InstanceLock lock;
    const auto outcome = lock.acquire(vexa::InstanceLock::userLock("olvex-vexa-sensor"));
    if (outcome != vexa::InstanceLock::Outcome::Taken)
        return -1;
    ThreadPool::instance()->setExitWait(2000);

    DbusAdaptor adaptor;
    adaptor.publish();
    VexaSensor sensor;
    sensor.startBridge();

    const int result = app.exec();
    lock.release();
    return result;
}
