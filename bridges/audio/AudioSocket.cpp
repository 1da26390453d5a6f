#include "AudioSocket.h"

#include "SocketPath.h"
#include "SysLog.h"
#include "UnixSocket.h"
#include "full/UnixStream.h"

#include <cstdio>
#include <string>
#include <thread>

namespace vexa::audio {

bool listenForClients(bridge::full::UnixStream &listener, const char *suffix, const char *worker,
                      const char *noPathText)
{
    const std::string path = bridge::socketPath(suffix);
    if (path.empty()) {
        vexa::SysLog::log(LOG_ERR, "%s", noPathText);
        return false;
    }
    if (listener.listenOn(path) < 0) {
        vexa::SysLog::log(LOG_ERR, "%s: listen %s failed.", worker, path.c_str());
        return false;
    }
    // The container's audio service runs under another uid.
    vexa::unixsocket::setMode(path.c_str(), 0777);
    return true;
}

bridge::full::UnixStream *acceptNextClient(bridge::full::UnixStream &listener, const char *failureText)
{
    for (;;) {
        if (bridge::full::UnixStream *client = listener.acceptClient())
            return client;
        vexa::SysLog::log(LOG_ERR, "%s", failureText);
        fprintf(stderr, "Error accepting connection, ignoring.\n");
        std::this_thread::sleep_for(vexa::unixsocket::kAcceptBackoff);
    }
}

void endClient(bridge::full::UnixStream *&client)
{
    client->shutdownBoth();
    delete client;
    client = nullptr;
}

} // namespace vexa::audio
