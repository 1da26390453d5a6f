#include "DbusAdaptor.h"
#include "SingleClientBridge.h"
#include "VexaSensor.h"

int main(int argc, char *argv[])
{
    return vexa::bridge::runSingleClientBridge<vexa::sensor::DbusAdaptor, vexa::sensor::VexaSensor>(
        argc, argv, {"olvex-vexa-sensor", "com.olvex.Vexa.sensor", "Failed to register dbus service com.olvex.Vexa.sensor: %s"});
}
