#pragma once

#include "SysLog.h"

#include <QByteArray>

#include <string>
#include <sys/types.h>

namespace vexa::bridge {

// Where a bridge serves its socket `name` (e.g. "vexa_audio_playback"): in
// the container's socket folder, "/var/lib/vexa/vexa-<uid>-<user>/sockets".
// Empty when the user name is not in the password database or names another
// uid than ours: then the container folder is not ours to serve in.
std::string socketPath(const char *name);

// The same for an explicit user name and real uid.
std::string socketPathFor(const QByteArray &userName, uid_t realUid, const char *name);

enum class Listening { Yes, NoPath, Failed };

// Makes `listener`, a stream of either form, listen on the bridge socket
// `name`. Without a path "<worker>: Get socketPath is empty." and after a
// failed listen "<worker>: listen <path> failed." are logged at LOG_ERR.
template <class Listener>
Listening listenForClients(Listener &listener, const char *name, const char *worker)
{
    const std::string path = socketPath(name);
    if (path.empty()) {
        vexa::SysLog::log(LOG_ERR, "%s: Get socketPath is empty.", worker);
        return Listening::NoPath;
    }
    if (listener.listenOn(path) < 0) {
        vexa::SysLog::log(LOG_ERR, "%s: listen %s failed.", worker, path.c_str());
        return Listening::Failed;
    }
    return Listening::Yes;
}

} // namespace vexa::bridge
