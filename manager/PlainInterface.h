#pragma once

#include <QDBusAbstractInterface>
#include <QDBusConnection>
#include <QString>

namespace vexa::manager {

// A plain proxy: unlike QDBusInterface it does not introspect the service
// when it is made, so making one never waits on the service, it works
// whether or not the service already runs, and calls reach it once it does.
class PlainInterface : public QDBusAbstractInterface
{
public:
    PlainInterface(const QString &service, const QString &path, const char *interface,
                   const QDBusConnection &bus, QObject *parent)
        : QDBusAbstractInterface(service, path, interface, bus, parent)
    {
    }
};

} // namespace vexa::manager
