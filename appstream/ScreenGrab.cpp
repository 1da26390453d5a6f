#include "ScreenGrab.h"

#include "DBusClient.h"
#include "GrabberHelper.h"

void runScreenGrab(std::string displayType, vexa::DBusClient* client)
{
    runGrabber(displayType, [client](int code) {
        if (client)
            client->controlApp(0, QStringLiteral(" "), code);
    });
}
