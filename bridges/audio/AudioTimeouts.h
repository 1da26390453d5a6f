#pragma once

#include <chrono>

// Every time-out and pause of the audio bridge's workers, in one place. The
// sound device's open back-off (100 ms doubling to 5 s) is DeviceBackoff's.
namespace vexa::audio {

// A client's header, a playback chunk begun and a recorded period the client
// has begun to take must each pass whole within this long. A real client
// sends its header at once and a chunk in one piece every 20 ms, and reads a
// period every 40 ms: this is a hundred times that, and still short enough
// that a peer that stops half-way or trickles keeps the socket from the
// next client for about two seconds at most. The recording header's two
// words share one such time from the accept.
constexpr std::chrono::milliseconds kClientRecordTimeout{2000};

// A client that pauses between whole records (a stream that goes quiet when
// the container's sound does, a recording client that stops reading) keeps
// its place as long as nobody else waits. A newcomer takes the place once
// the client has been silent this long, so it is served within the same
// bound as a record: the container that reconnects is not kept out by the
// connection it left behind.
constexpr std::chrono::milliseconds kSilenceBeforeTakeover = kClientRecordTimeout;

// A capture read that found no data waits this long for the device
// (snd_pcm_wait) when it said "try again", and this long before the next
// read otherwise; this many reads in a row without data (about ten
// seconds) end the client: the microphone is gone.
constexpr std::chrono::milliseconds kCaptureDeviceWait{100};
constexpr std::chrono::milliseconds kEmptyCapturePause{20};
constexpr int kEmptyCaptureReadsLimit = 500;

// A suspended playback device is asked to resume this often, this far apart
// (five seconds in all), then prepared anew.
constexpr int kResumeTries = 50;
constexpr std::chrono::milliseconds kResumePause{100};

} // namespace vexa::audio
