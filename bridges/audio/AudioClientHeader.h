#pragma once

#include <cstddef>
#include <cstdint>

// The words an audio client sends first on its socket: its type, and for a
// recording client the sample rate it wants. Both are little-endian 32-bit
// integers without framing.
namespace AudioClientHeader {

constexpr int32_t kPlaybackType = 0;
constexpr int32_t kRecordingType = 1;
constexpr size_t kWordSize = 4;

// One little-endian word from the first kWordSize bytes of `bytes`.
int32_t decodeWord(const unsigned char *bytes);

// The rate a recording client gets: 8000, 16000 or 48000 as asked, or 0 for
// any other value, which means "no resampling".
int32_t recordingRate(int32_t requested);

} // namespace AudioClientHeader
