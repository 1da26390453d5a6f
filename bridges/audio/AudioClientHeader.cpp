/*
 * Reads the little-endian words a client sends first and settles a recording client's rate.
 */
#include "AudioClientHeader.h"

namespace AudioClientHeader {

int32_t decodeWord(const unsigned char *bytes)
{
    // Byte 0 is least significant: bytes 01 00 00 00 give 1, and FF FF FF FF gives -1.
    const uint32_t value = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16
        | uint32_t(bytes[3]) << 24;
    return static_cast<int32_t>(value);
}

int32_t recordingRate(int32_t requested)
{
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
