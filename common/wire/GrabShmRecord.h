#pragma once

#include <cstddef>
#include <cstdint>

namespace vexa {
namespace wire {

// The record through which the renderer finds the grabbed image: 24 bytes,
// little-endian, at the start of the screen grab's shared segment. A grab
// writes it whole; the renderer reads it after taking the segment's
// semaphore.
struct GrabShmRecord
{
    static constexpr size_t kSize = 24;

    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t reserved = 0;
    uint32_t format = 0;
    uint64_t address = 0;
};
static_assert(sizeof(GrabShmRecord) == GrabShmRecord::kSize, "the renderer reads 24 bytes");

void encodeGrabShmRecord(const GrabShmRecord &record, uint8_t *out);
// Exactly 24 bytes; any other size is refused.
bool decodeGrabShmRecord(const uint8_t *data, size_t size, GrabShmRecord *out);

} // namespace wire
} // namespace vexa
