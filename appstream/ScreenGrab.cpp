/*
 * Runs the grabber for a display type, handing each code it reports to the client's controlApp
 * when a client is given.
 */
#include "ScreenGrab.h"

#include "DBusClient.h"
#include "GrabberHelper.h"

namespace vexa::appstream {

void runScreenGrab(std::string displayType, vexa::appstream::DBusClient* client)
{
    runGrabber(displayType, [client](int code) {
        if (client)
            client->controlApp(0, QStringLiteral(" "), code);
    });
}

} // namespace vexa::appstream
