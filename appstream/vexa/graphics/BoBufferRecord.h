#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vexa {
namespace graphics {

// The record posted to the frame-buffer server: five little-endian words,
// no header. The peer answers with one little-endian signed word.
struct BoBufferRecord
{
    uint32_t buffer = 0;
    int32_t rwidth = 0;
    int32_t rheight = 0;
    int32_t stride = 0;
    int32_t bpp = 0;
};
static_assert(sizeof(BoBufferRecord) == 20, "the frame-buffer record is 20 bytes on the wire");

constexpr size_t kBoBufferRecordSize = 20;
constexpr size_t kBoBufferReplySize = 4;

std::array<uint8_t, kBoBufferRecordSize> encodeBoBufferRecord(const BoBufferRecord& record);
// Only a record of exactly 20 bytes is one.
std::optional<BoBufferRecord> decodeBoBufferRecord(const uint8_t* data, size_t size);

std::array<uint8_t, kBoBufferReplySize> encodeBoBufferReply(int32_t reply);
// Only a reply of exactly 4 bytes is one.
std::optional<int32_t> decodeBoBufferReply(const uint8_t* data, size_t size);

} // namespace graphics
} // namespace vexa
