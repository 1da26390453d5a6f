#pragma once

#include <QString>

class QObject;

namespace vexa::bridge {

// The bridges end with the user's container: the container daemon announces
// "Stopped(container name)" on the system bus.
class ContainerStopWatcher
{
public:
    ContainerStopWatcher() = delete;

    // Connects the container daemon's "Stopped" signal (service, object and
    // interface "cn.olvexos.Vexa", "/cn/olvexos/Vexa") to `slot` of
    // `receiver`, e.g. SLOT(onStopApplication(QString)). False when the
    // system bus refused the match.
    static bool connect(QObject *receiver, const char *slot);

    // Whether `container` names this user's container, "vexa-<uid>-<user>".
    static bool isOwnContainer(const QString &container);

    // Ends the process at once with `status`. Worker threads may still be
    // blocked in accept or ALSA, so no static destructor may run under them:
    // standard streams and syslog are flushed, then the process leaves.
    [[noreturn]] static void endProcess(int status);
};

} // namespace vexa::bridge
