/*
 * Ties a bridge to its container's lifetime. followContainer subscribes onStopApplication to the
 * daemon's Stopped signal, and only a stop of this user's container ends the process.
 */
#include "ContainerBridge.h"

#include "ContainerStopWatcher.h"
#include "Daemon.h"
#include "PeerRule.h"
#include "UserIdentity.h"

namespace vexa::bridge {

ContainerBridge::ContainerBridge(QObject *parent) : QObject(parent) {}

void ContainerBridge::onStopApplication(QString container)
{
    // Stops of other users' containers arrive on the same signal and are ignored.
    if (vexa::ContainerStopWatcher::isOwnContainer(container))
        vexa::Daemon::end(vexa::Ending::ContainerStopped);
}

void ContainerBridge::warnIfSocketFolderOpen()
{
    vexa::warnIfSocketFolderOpen(vexa::UserIdentity::containerSocketsPath().toStdString());
}

void ContainerBridge::followContainer()
{
    vexa::ContainerStopWatcher::connect(this, SLOT(onStopApplication(QString)));
}

} // namespace vexa::bridge
