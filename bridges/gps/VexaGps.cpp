/*
 * Starts the GPS socket's worker on a pool thread and ends the process when the user's container
 * stops.
 */
#include "VexaGps.h"

#include "ContainerStopWatcher.h"
#include "Daemon.h"
#include "GpsdataGet.h"
#include "ThreadPool.h"

#include <QThread>

namespace vexa::gps {

VexaGps::VexaGps(QObject *parent) : QObject(parent) {}

void VexaGps::startBridge()
{
    GpsdataGet *bridge = GpsdataGet::instance();
    QThread *thread = vexa::bridge::ThreadPool::instance()->createThread();
    // The bridge must live on the thread before `started` is connected, so that initData runs
    // there and not on the caller's thread.
    bridge->moveToThread(thread);
    connect(thread, &QThread::started, bridge, &GpsdataGet::initData);
    thread->start();
    vexa::ContainerStopWatcher::connect(this, SLOT(onStopApplication(QString)));
}

void VexaGps::onStopApplication(QString container)
{
    // Stop notices for other containers are ignored.
    if (vexa::ContainerStopWatcher::isOwnContainer(container))
        vexa::Daemon::endProcess(0);
}

} // namespace vexa::gps
