#include "DbusAdaptor.h"

#include "Daemon.h"
#include "GpsdataGet.h"
#include "SysLog.h"

namespace vexa::gps {

DbusAdaptor::DbusAdaptor(QObject *parent) : QObject(parent) {}

void DbusAdaptor::passGpsData(QString gpsdata)
{
    // A refused position is not kept either: the first reader gets the
    // last one that could be sent.
    if (const char *why = GpsdataGet::positionRefusal(gpsdata)) {
        vexa::SysLog::log(LOG_ERR, "GpsdataGet: Position refused: %s.", why);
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
    vexa::Daemon::end(vexa::Ending::StopRequested);
}

} // namespace vexa::gps
