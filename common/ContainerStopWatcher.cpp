#include "ContainerStopWatcher.h"

#include "UserIdentity.h"

#include <QDBusConnection>

namespace vexa {

bool ContainerStopWatcher::connect(QObject *receiver, const char *slot)
{
    return QDBusConnection::systemBus().connect(QStringLiteral("cn.olvexos.Vexa"), QStringLiteral("/cn/olvexos/Vexa"),
                                                QStringLiteral("cn.olvexos.Vexa"), QStringLiteral("Stopped"),
                                                receiver, slot);
}

bool ContainerStopWatcher::isOwnContainer(const QString &container)
{
    return UserIdentity::containerName() == container;
}

} // namespace vexa
