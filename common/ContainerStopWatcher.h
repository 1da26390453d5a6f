#pragma once

#include <QString>

class QObject;

namespace vexa {

// Every program ends with the user's container: the container daemon
// announces "Stopped(container name)" on the system bus, and each program's
// own slot asks isOwnContainer() before it ends.
class ContainerStopWatcher
{
public:
    ContainerStopWatcher() = delete;

    // Connects the container daemon's "Stopped" signal (its service, object
    // and interface in ContainerDaemonClient) to `slot` of `receiver`, e.g.
    // SLOT(onStopApplication(QString)). Qt hands the signal on only when it
    // comes from the connection that owns the daemon's name. A refusal (no
    // system bus, a match the bus refused) is logged here at LOG_ERR, for
    // every caller alike: the program then runs on, but will not end with
    // its container.
    static void connect(QObject *receiver, const char *slot);

    // Whether `container` names this user's container, "vexa-<uid>-<user>".
    static bool isOwnContainer(const QString &container);
};

} // namespace vexa
