#include "DbusAdaptor.h"
#include "SingleClientBridge.h"
#include "VexaGps.h"

int main(int argc, char *argv[])
{
    return vexa::bridge::runSingleClientBridge<vexa::gps::DbusAdaptor, vexa::gps::VexaGps>(
        argc, argv, {"olvex-vexa-gps-server", "com.olvex.Vexa.gpsserver", "Failed to register dbus service com.olvex.Vexa.gpsserver: %s"});
}
