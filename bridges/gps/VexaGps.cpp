#include "VexaGps.h"

#include "ContainerStopWatcher.h"
#include "GpsdataGet.h"
#include "ThreadPool.h"

#include <QThread>

VexaGps::VexaGps(QObject *parent) : QObject(parent) {}

void VexaGps::startBridge()
{
    GpsdataGet *bridge = GpsdataGet::instance();
    QThread *thread = ThreadPool::instance()->createThread();
    bridge->moveToThread(thread);
    connect(thread, &QThread::started, bridge, &GpsdataGet::initData);
    thread->start();
    ContainerStopWatcher::connect(this, SLOT(onStopApplication(QString)));
}

void VexaGps::onStopApplication(QString container)
{
    if (ContainerStopWatcher::isOwnContainer(container))
        ContainerStopWatcher::endProcess(0);
}
