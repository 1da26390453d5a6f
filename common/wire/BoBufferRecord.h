#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vexa {
namespace wire {

// The record posted to the frame-buffer server: five little-endian words,
// no header. The peer answers with one little-endian signed word.
struct BoBufferRecord
{
    static constexpr size_t kSize = 20;
    static constexpr size_t kReplySize = 4;

    uint32_t buffer = 0;
    int32_t rwidth = 0;
    int32_t rheight = 0;
    int32_t stride = 0;
    int32_t bpp = 0;
};
static_assert(sizeof(BoBufferRecord) == BoBufferRecord::kSize, "the frame-buffer record is 20 bytes on the wire");

std::array<uint8_t, BoBufferRecord::kSize> encodeBoBufferRecord(const BoBufferRecord &record);
// Only a record of exactly 20 bytes is one.
std::optional<BoBufferRecord> decodeBoBufferRecord(const uint8_t *data, size_t size);

std::array<uint8_t, BoBufferRecord::kReplySize> encodeBoBufferReply(int32_t reply);
// Only a reply of exactly 4 bytes is one.
std::optional<int32_t> decodeBoBufferReply(const uint8_t *data, size_t size);

} // namespace wire
} // namespace vexa
