#pragma once

#include <chrono>

// Every time-out and pause of the audio bridge's workers, in one place. The
// sound device's open back-off (100 ms doubling to 5 s) is DeviceBackoff's.
namespace vexa::audio {

// A client's header word, a playback chunk and a recorded period sent to a
// client must each pass whole within this long. A real client sends its
// header at once and a chunk every 20 ms, and reads a period every 40 ms:
// this is a hundred times that, and still short enough that a peer that
// stops half-way, stays silent or trickles keeps the socket from the next
// client for about two seconds at most. The recording header's two words
// share one such time from the accept.
constexpr std::chrono::milliseconds kClientRecordTimeout{2000};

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
