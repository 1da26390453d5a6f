#include "VexaSensor.h"

#include "ContainerStopWatcher.h"
#include "SensordataGet.h"
#include "ThreadPool.h"

#include <QThread>

VexaSensor::VexaSensor(QObject *parent) : QObject(parent) {}

void VexaSensor::startBridge()
{
    SensordataGet *bridge = SensordataGet::instance();
    QThread *thread = ThreadPool::instance()->createThread();
    bridge->moveToThread(thread);
    connect(thread, &QThread::started, bridge, &SensordataGet::initData);
    thread->start();
    ContainerStopWatcher::connect(this, SLOT(onStopApplication(QString)));
}

void VexaSensor::onStopApplication(QString container)
{
    if (ContainerStopWatcher::isOwnContainer(container))
        ContainerStopWatcher::endProcess(0);
}
