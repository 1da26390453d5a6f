/*
 * Wraps the system-bus subscription to the container daemon's Stopped signal, the check of a
 * container name against this user's, and an immediate process exit.
 */
#include "ContainerStopWatcher.h"

#include "SysLog.h"
#include "UserIdentity.h"

#include <QDBusConnection>

#include <cstdio>
#include <unistd.h>

namespace vexa::bridge {

bool ContainerStopWatcher::connect(QObject *receiver, const char *slot)
{
    return QDBusConnection::systemBus().connect(
        QStringLiteral("cn.olvexos.Vexa"), QStringLiteral("/cn/olvexos/Vexa"),
        QStringLiteral("cn.olvexos.Vexa"), QStringLiteral("Stopped"), receiver, slot);
}

bool ContainerStopWatcher::isOwnContainer(const QString &container)
{
    return UserIdentity::containerName() == container;
}

void ContainerStopWatcher::endProcess(int status)
{
    // _exit skips stdio and atexit cleanup, so buffered output and syslog are flushed by hand
    // first.
    fflush(stdout);
    fflush(stderr);
    vexa::SysLog::close();
    _exit(status);
}

} // namespace vexa::bridge
