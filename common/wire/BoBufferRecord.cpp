/*
 * Packs the frame-buffer record and its one-word reply into little-endian bytes at fixed offsets
 * and reads them back. Each decoder refuses any length but the exact one.
 */
#include "wire/BoBufferRecord.h"

#include "wire/LittleEndian.h"

namespace vexa {
namespace wire {

std::array<uint8_t, BoBufferRecord::kSize> encodeBoBufferRecord(const BoBufferRecord &record)
{
    std::array<uint8_t, BoBufferRecord::kSize> out{};
    // Words follow the struct's order in 4-byte steps: buffer at 0, rwidth at 4, rheight at 8,
    // stride at 12 and bpp at 16, ending at byte 20.
    putLittleEndian<uint32_t>(out.data(), record.buffer);
    putLittleEndian<int32_t>(out.data() + 4, record.rwidth);
    putLittleEndian<int32_t>(out.data() + 8, record.rheight);
    putLittleEndian<int32_t>(out.data() + 12, record.stride);
    putLittleEndian<int32_t>(out.data() + 16, record.bpp);
    return out;
}

std::optional<BoBufferRecord> decodeBoBufferRecord(const uint8_t *data, size_t size)
{
    // A 19- or 21-byte buffer yields nullopt, never a partly filled record.
    if (data == nullptr || size != BoBufferRecord::kSize)
        return std::nullopt;
    BoBufferRecord record;
    record.buffer = getLittleEndian<uint32_t>(data);
    record.rwidth = getLittleEndian<int32_t>(data + 4);
    record.rheight = getLittleEndian<int32_t>(data + 8);
    record.stride = getLittleEndian<int32_t>(data + 12);
    record.bpp = getLittleEndian<int32_t>(data + 16);
    return record;
}

std::array<uint8_t, BoBufferRecord::kReplySize> encodeBoBufferReply(int32_t reply)
{
    std::array<uint8_t, BoBufferRecord::kReplySize> out{};
    putLittleEndian<int32_t>(out.data(), reply);
    return out;
}

std::optional<int32_t> decodeBoBufferReply(const uint8_t *data, size_t size)
{
    if (data == nullptr || size != BoBufferRecord::kReplySize)
        return std::nullopt;
    // The reply's four bytes are read as a signed word, so a negative result keeps its sign.
    return getLittleEndian<int32_t>(data);
}

} // namespace wire
} // namespace vexa
