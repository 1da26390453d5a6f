/*
 * Turns the audio client's header words into 4-byte little-endian bytes and back, and picks the
 * recording rate a client may have.
 */
#include "wire/AudioClientHeader.h"

#include "wire/LittleEndian.h"

namespace vexa {
namespace wire {
namespace AudioClientHeader {

void encodeWord(int32_t value, uint8_t *out)
{
    putLittleEndian<int32_t>(out, value);
}

bool decodeWord(const uint8_t *data, size_t size, int32_t *out)
{
    if (data == nullptr || out == nullptr || size != Word::kSize)
        return false;
    *out = getLittleEndian<int32_t>(data);
    return true;
}

int32_t recordingRate(int32_t requested)
{
    // Only the three listed rates pass; 44100, for one, gives 0.
    switch (requested) {
    case 8000:
    case 16000:
    case 48000:
        return requested;
    default:
        return 0;
    }
}

} // namespace AudioClientHeader
} // namespace wire
} // namespace vexa
