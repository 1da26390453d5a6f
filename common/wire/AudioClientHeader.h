#pragma once

#include <cstddef>
#include <cstdint>

// The words an audio client sends first on its socket: its type, and for a
// recording client the sample rate it wants. Both are little-endian 32-bit
// integers without framing, read one word at a time.
namespace vexa {
namespace wire {
namespace AudioClientHeader {

constexpr int32_t kPlaybackType = 0;
constexpr int32_t kRecordingType = 1;

struct Word
{
    static constexpr size_t kSize = 4;

    int32_t value;
};
static_assert(sizeof(Word) == Word::kSize, "a header word is 4 bytes");
constexpr size_t kWordSize = Word::kSize;

void encodeWord(int32_t value, uint8_t *out);
// Exactly one word's 4 bytes; any other size is refused.
bool decodeWord(const uint8_t *data, size_t size, int32_t *out);

// The rate a recording client gets: 8000, 16000 or 48000 as asked, or 0 for
// any other value, which means "no resampling".
int32_t recordingRate(int32_t requested);

} // namespace AudioClientHeader
} // namespace wire
} // namespace vexa
