#pragma once

#include <QByteArray>

#include <string>
#include <sys/types.h>

namespace vexa::bridge {

// Where a bridge serves its socket: "/var/lib/vexa/vexa-<uid>-<user>" followed
// by `suffix` (e.g. "/sockets/vexa_audio_playback"). Empty when the user name
// is not in the password database or names another uid than ours: then the
// container folder is not ours to serve in.
std::string socketPath(const char *suffix);

// The same for an explicit user name and real uid.
std::string socketPathFor(const QByteArray &userName, uid_t realUid, const char *suffix);

} // namespace vexa::bridge
