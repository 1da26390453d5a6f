#pragma once

namespace vexa::bridge::full {
class UnixStream;
}

// What the playback and the recording worker do alike with their socket; the
// texts they log are each worker's own.
namespace vexa::audio {

// Makes `listener` listen on the bridge socket `suffix`, open to every uid
// (the container's audio service runs under another). False, after logging
// `noPathText` or "<worker>: listen <path> failed.", when there is no path or
// the listen fails.
bool listenForClients(bridge::full::UnixStream &listener, const char *suffix, const char *worker,
                      const char *noPathText);

// The next client, blocking until one comes. Each failed accept is logged
// with `failureText` and on standard error, then followed by a pause, since
// a failing accept repeats at once.
bridge::full::UnixStream *acceptNextClient(bridge::full::UnixStream &listener, const char *failureText);

// Shuts the client's socket down and deletes it; `client` is null after.
void endClient(bridge::full::UnixStream *&client);

} // namespace vexa::audio
