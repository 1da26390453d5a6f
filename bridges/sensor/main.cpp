/*
 * Entry point of the sensor bridge: runs the record bridge with the sensor's D-Bus adaptor, under
 * its program name, its bus service and its registration-failure line.
 */
#include "DbusAdaptor.h"
#include "RecordBridge.h"
#include "VexaSensor.h"

namespace {

vexa::Exit run(int &argc, char *argv[])
{
    return vexa::bridge::runRecordBridge<vexa::sensor::DbusAdaptor, vexa::sensor::VexaSensor>(
        argc, argv, {"olvex-vexa-sensor", "com.olvex.Vexa.sensor", "Failed to register dbus service com.olvex.Vexa.sensor: %s"});
}

} // namespace

VEXA_DEFINE_MAIN(vexa::Program::Sensor, run)
