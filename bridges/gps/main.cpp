/*
 * Runs the GPS bridge: its bus adaptor, its socket thread and its service name.
 */
#include "DbusAdaptor.h"
#include "RecordBridge.h"
#include "VexaGps.h"

namespace {

vexa::Exit run(int &argc, char *argv[])
{
    // The last field is the printf format of the line printed when the bus name cannot be
    // registered.
    return vexa::bridge::runRecordBridge<vexa::gps::DbusAdaptor, vexa::gps::VexaGps>(
        argc, argv, {"olvex-vexa-gps-server", "com.olvex.Vexa.gpsserver", "Failed to register dbus service com.olvex.Vexa.gpsserver: %s"});
}

} // namespace

VEXA_DEFINE_MAIN(vexa::Program::Gps, run)
