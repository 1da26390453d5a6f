/*
 * Encodes and decodes the frame-buffer record and its reply as unsigned 32-bit little-endian
 * words. Signed fields are cast to and from uint32_t, so they keep their bits across the wire.
 * Decoding accepts only input of exactly the expected length.
 */
#include "vexa/graphics/BoBufferRecord.h"

namespace vexa {
namespace graphics {

namespace {

// The low byte goes first: 0x01020304 is written as 04 03 02 01.
void putWord(uint8_t* out, uint32_t value)
{
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t getWord(const uint8_t* in)
{
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8
        | static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

} // namespace

std::array<uint8_t, kBoBufferRecordSize> encodeBoBufferRecord(const BoBufferRecord& record)
{
    // out is zero-filled, and then each of the five words fills its own four bytes at offsets 0,
    // 4, 8, 12 and 16.
    std::array<uint8_t, kBoBufferRecordSize> out{};
    putWord(out.data(), record.buffer);
    putWord(out.data() + 4, static_cast<uint32_t>(record.rwidth));
    putWord(out.data() + 8, static_cast<uint32_t>(record.rheight));
    putWord(out.data() + 12, static_cast<uint32_t>(record.stride));
    putWord(out.data() + 16, static_cast<uint32_t>(record.bpp));
    return out;
}

std::optional<BoBufferRecord> decodeBoBufferRecord(const uint8_t* data, size_t size)
{
    // A null pointer or any length other than 20 gives nullopt without reading anything.
    if (data == nullptr || size != kBoBufferRecordSize)
        return std::nullopt;
    BoBufferRecord record;
    record.buffer = getWord(data);
    // The cast back keeps the sign bits: bytes FF FF FF FF decode as -1.
    record.rwidth = static_cast<int32_t>(getWord(data + 4));
    record.rheight = static_cast<int32_t>(getWord(data + 8));
    record.stride = static_cast<int32_t>(getWord(data + 12));
    record.bpp = static_cast<int32_t>(getWord(data + 16));
    return record;
}

std::array<uint8_t, kBoBufferReplySize> encodeBoBufferReply(int32_t reply)
{
    std::array<uint8_t, kBoBufferReplySize> out{};
    putWord(out.data(), static_cast<uint32_t>(reply));
    return out;
}

std::optional<int32_t> decodeBoBufferReply(const uint8_t* data, size_t size)
{
    if (data == nullptr || size != kBoBufferReplySize)
        return std::nullopt;
    return static_cast<int32_t>(getWord(data));
}

} // namespace graphics
} // namespace vexa
