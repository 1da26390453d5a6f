#pragma once

#include <chrono>
#include <cstdint>

namespace vexa {
class LogThrottle;
}

namespace vexa::bridge::full {
class UnixStream;
}

// What the playback and the recording worker do alike with their socket; the
// texts they log are each worker's own.
namespace vexa::audio {

// The next client that the listener's gate admits, blocking until one
// comes, with its records bounded by kClientRecordTimeout. A failed accept
// is logged with `failureText` and on standard error, at most once a second,
// then followed by a pause, since a failing accept repeats at once.
bridge::full::UnixStream *acceptNextClient(bridge::full::UnixStream &listener, const char *failureText);

// Reads one header word of `client` into `*value`, within what is left of
// the header's time since `accepted`. False when the client closed, failed
// or ran out of time.
bool readHeaderWord(bridge::full::UnixStream &client, int32_t *value, std::chrono::steady_clock::time_point accepted);

// A line about a client's bad header: `line` to the log at `priority` and,
// unless null, `stderrText` to standard error, each at most once a second
// through `throttle`, so that a flood of such clients costs a line a second.
void reportBadClient(LogThrottle &throttle, int priority, const char *line, const char *stderrText);

// Shuts the client's socket down and deletes it; `client` is null after.
void endClient(bridge::full::UnixStream *&client);

} // namespace vexa::audio
