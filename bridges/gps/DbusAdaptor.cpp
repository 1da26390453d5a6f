#include "DbusAdaptor.h"

#include "ContainerStopWatcher.h"
#include "GpsLogTexts.h"
#include "GpsdataGet.h"
#include "SysLog.h"

#include <QDBusConnection>
#include <QDBusError>



namespace vexa::gps {

DbusAdaptor::DbusAdaptor(QObject *parent) : QObject(parent) {}

void DbusAdaptor::publish()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // A refusal leaves the bridge running without its service; the log says
    // why, so that a second copy or a taken name is not a silent mystery.
    if (!bus.registerService(QStringLiteral("com.olvex.Vexa.gpsserver"))
        || !bus.registerObject(QStringLiteral("/"), this, QDBusConnection::ExportAllSlots)) {
        // A name owned by another connection is refused without an error.
        const QString reason = bus.lastError().isValid() ? bus.lastError().message()
                                                         : QString::fromLatin1(logtext::kNameTaken);
        vexa::SysLog::log(LOG_ERR, logtext::kBusRefused, qUtf8Printable(reason));
    }
}

void DbusAdaptor::passGpsData(QString gpsdata)
{
    // A refused position is not kept either: a new client gets the last
    // one that could be sent.
    if (const char *why = GpsdataGet::positionRefusal(gpsdata)) {
        vexa::SysLog::log(LOG_ERR, gps::logtext::kPositionRefused, why);
        return;
    }
    GpsdataGet *bridge = GpsdataGet::instance();
    bridge->setLastPosition(gpsdata);
    bridge->sendData(gpsdata);
}

void DbusAdaptor::start()
{
}

void DbusAdaptor::stop()
{
    vexa::bridge::ContainerStopWatcher::endProcess(0);
}

} // namespace vexa::gps
