#include "VexaSensor.h"

#include "ContainerStopWatcher.h"
#include "SensordataGet.h"
#include "ThreadPool.h"

#include <QThread>

namespace vexa::sensor {

VexaSensor::VexaSensor(QObject *parent) : QObject(parent) {}

void VexaSensor::startBridge()
{
    SensordataGet *bridge = SensordataGet::instance();
    QThread *thread = vexa::bridge::ThreadPool::instance()->createThread();
    bridge->moveToThread(thread);
    connect(thread, &QThread::started, bridge, &SensordataGet::initData);
    thread->start();
    vexa::bridge::ContainerStopWatcher::connect(this, SLOT(onStopApplication(QString)));
}

void VexaSensor::onStopApplication(QString container)
{
    if (vexa::bridge::ContainerStopWatcher::isOwnContainer(container))
        vexa::bridge::ContainerStopWatcher::endProcess(0);
}

} // namespace vexa::sensor
