/*
 * Subscribes a receiver to the container daemon's Stopped signal, and tells whether a container
 * name is this user's own container.
 */
#include "ContainerStopWatcher.h"

#include "ContainerDaemonClient.h"
#include "SysLog.h"
#include "UserIdentity.h"

#include <QDBusConnection>
#include <QDBusError>

namespace vexa {

void ContainerStopWatcher::connect(QObject *receiver, const char *slot)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (bus.connect(QLatin1String(ContainerDaemonClient::kService), QLatin1String(ContainerDaemonClient::kPath),
                    QLatin1String(ContainerDaemonClient::kInterface), QStringLiteral("Stopped"), receiver, slot))
        return;
    const QDBusError error = bus.lastError();
    // A failed connect that leaves no valid lastError still gets a reason, so the logged line
    // always has a cause.
    const QByteArray reason = error.isValid() ? error.message().toUtf8() : QByteArray("the match was refused");
    SysLog::log(LOG_ERR,
                "Failed to follow the signal Stopped of cn.olvexos.Vexa on the system bus: %s. The program will not "
                "end with its container.",
                reason.constData());
}

bool ContainerStopWatcher::isOwnContainer(const QString &container)
{
    // An exact, case-sensitive string comparison with the name UserIdentity builds.
    return UserIdentity::containerName() == container;
}

} // namespace vexa
