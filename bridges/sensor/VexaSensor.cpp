/*
 * Starts the sensor socket's server on a thread taken from the bridge's thread pool, and ends the
 * whole process when the container daemon reports that this user's container has stopped.
 */
#include "VexaSensor.h"

#include "ContainerStopWatcher.h"
#include "Daemon.h"
#include "SensordataGet.h"
#include "ThreadPool.h"

#include <QThread>

namespace vexa::sensor {

VexaSensor::VexaSensor(QObject *parent) : QObject(parent) {}

void VexaSensor::startBridge()
{
    SensordataGet *bridge = SensordataGet::instance();
    QThread *thread = vexa::bridge::ThreadPool::instance()->createThread();
    // The move comes before the connect and the start, so initData is queued to the new thread and
    // runs there once the thread starts, never on the caller's.
    bridge->moveToThread(thread);
    connect(thread, &QThread::started, bridge, &SensordataGet::initData);
    thread->start();
    vexa::ContainerStopWatcher::connect(this, SLOT(onStopApplication(QString)));
}

void VexaSensor::onStopApplication(QString container)
{
    if (vexa::ContainerStopWatcher::isOwnContainer(container))
        vexa::Daemon::endProcess(0);
}

} // namespace vexa::sensor
