#pragma once

#include "SocketPath.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vexa {
class LogThrottle;
}

namespace vexa::bridge::full {
class UnixStream;
}

// What the playback and the recording worker do alike with their socket; the
// texts they log are each worker's own.
namespace vexa::audio {

// A worker's socket: its listener and the one client it serves at a time.
// The others wait in the listen queue, as the container keeps one client on
// each socket. A client that pauses between whole records (a playback
// stream that goes quiet, a recording client that stops reading) keeps its
// place while nobody else waits; once it has been silent for
// kSilenceBeforeTakeover, a newcomer the gate admits takes the place, so a
// container that reconnects is served within the same bound as a record.
class AudioSocket
{
public:
    // `worker` names the worker in its lines ("PlaybackWorker");
    // `acceptFailedLine` is its line for a failed accept, logged at LOG_ERR
    // with "Error accepting connection, ignoring." on standard error, both
    // at most once a second.
    AudioSocket(const char *worker, const char *acceptFailedLine);
    // Closes the client that waits to be served and the listener, whose
    // socket file goes.
    ~AudioSocket();

    AudioSocket(const AudioSocket &) = delete;
    AudioSocket &operator=(const AudioSocket &) = delete;

    // Listens on the bridge socket `name` ("vexa_audio_playback"), saying
    // why not as listenForClients does.
    bridge::Listening listen(const char *name);

    // The next client, owned by the caller: the newcomer that took the place
    // of a silent client, else the next one the gate admits, waiting for it.
    // Its records are bounded by kClientRecordTimeout.
    bridge::full::UnixStream *nextClient();

    enum class Wait {
        Ready,   // the client can be read or written (or its end shows)
        GaveWay, // a newcomer took its place: the caller ends it
    };
    // Waits until `client` is ready for `events` (POLLIN for a chunk, POLLOUT
    // for room), without a bound while nobody else waits.
    Wait awaitClient(bridge::full::UnixStream &client, short events);

    enum class Sent { Whole, Failed, GaveWay };
    // Sends `size` bytes to `client` as it takes them, waiting between
    // pieces as awaitClient() does.
    Sent send(bridge::full::UnixStream &client, const void *data, size_t size);

private:
    const char *const m_worker;
    const char *const m_acceptFailedLine;
    std::unique_ptr<bridge::full::UnixStream> m_listener;
    std::unique_ptr<bridge::full::UnixStream> m_newcomer;
};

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
