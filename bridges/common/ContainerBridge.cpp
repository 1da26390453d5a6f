#include "ContainerBridge.h"

#include "ContainerStopWatcher.h"
#include "Daemon.h"

namespace vexa::bridge {

ContainerBridge::ContainerBridge(QObject *parent) : QObject(parent) {}

void ContainerBridge::onStopApplication(QString container)
{
    if (vexa::ContainerStopWatcher::isOwnContainer(container))
        vexa::Daemon::endProcess(0);
}

void ContainerBridge::followContainer()
{
    vexa::ContainerStopWatcher::connect(this, SLOT(onStopApplication(QString)));
}

} // namespace vexa::bridge
