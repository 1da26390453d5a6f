#include "DbusAdaptor.h"

#include "ContainerStopWatcher.h"
#include "GpsdataGet.h"

#include <QDBusConnection>

DbusAdaptor::DbusAdaptor(QObject *parent) : QObject(parent) {}

void DbusAdaptor::publish()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.registerService(QStringLiteral("com.olvex.Vexa.gpsserver")))
        bus.registerObject(QStringLiteral("/"), this, QDBusConnection::ExportAllSlots);
}

void DbusAdaptor::passGpsData(QString gpsdata)
{
    GpsdataGet *bridge = GpsdataGet::instance();
    bridge->setLastPosition(gpsdata);
    bridge->sendData(gpsdata);
}

void DbusAdaptor::start()
{
}

void DbusAdaptor::stop()
{
    ContainerStopWatcher::endProcess(0);
}
