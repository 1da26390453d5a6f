/*
 * Turns the 24-byte shared-segment record into bytes and back, each field little-endian at a fixed
 * offset: width at 0, height at 4, reserved at 8, format at 12, address at 16.
 */
#include "wire/GrabShmRecord.h"

#include "wire/LittleEndian.h"

namespace vexa {
namespace wire {

// The caller must supply at least 24 writable bytes at out, because nothing here checks the room.
void encodeGrabShmRecord(const GrabShmRecord &record, uint8_t *out)
{
    putLittleEndian<uint32_t>(out, record.width);
    putLittleEndian<uint32_t>(out + 4, record.height);
    putLittleEndian<uint32_t>(out + 8, record.reserved);
    putLittleEndian<uint32_t>(out + 12, record.format);
    putLittleEndian<uint64_t>(out + 16, record.address);
}

bool decodeGrabShmRecord(const uint8_t *data, size_t size, GrabShmRecord *out)
{
    // A null pointer or any size but 24 leaves out untouched.
    if (data == nullptr || out == nullptr || size != GrabShmRecord::kSize)
        return false;
    out->width = getLittleEndian<uint32_t>(data);
    out->height = getLittleEndian<uint32_t>(data + 4);
    out->reserved = getLittleEndian<uint32_t>(data + 8);
    out->format = getLittleEndian<uint32_t>(data + 12);
    out->address = getLittleEndian<uint64_t>(data + 16);
    return true;
}

} // namespace wire
} // namespace vexa
