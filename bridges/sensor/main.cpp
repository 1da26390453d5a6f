#include "DbusAdaptor.h"
#include "InstanceLock.h"
#include "ThreadPool.h"
#include "VexaSensor.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);

    InstanceLock lock;
    if (!lock.acquire("olvex-vexa-sensor", nullptr))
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
