// The record posted to the frame-buffer server and its reply, byte for byte.
#include "wire/BoBufferRecord.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

using vexa::wire::BoBufferRecord;

namespace {

using Bytes = std::vector<uint8_t>;

// A record is buffer, rwidth, rheight, stride and bpp, each as four little-endian bytes, 20 bytes
// in all. 1080 = 0x438 gives 0x38, 0x04, 0, 0; 1920 = 0x780 gives 0x80, 0x07; 1088 = 0x440 gives
// 0x40, 0x04.
TEST(BoBufferRecord, EncodesFiveLittleEndianWords)
{
    struct Case
    {
        const char* name;
        BoBufferRecord record;
        Bytes bytes;
    };
    const Case cases[] = {
        {"typical", {0x11223344u, 1080, 1920, 1088, 4},
         {0x44, 0x33, 0x22, 0x11, 0x38, 0x04, 0, 0, 0x80, 0x07, 0, 0, 0x40, 0x04, 0, 0, 4, 0, 0, 0}},
        {"zeros", {0, 0, 0, 0, 0}, Bytes(20, 0)},
        {"negative and top bit", {0xffffffffu, -1, -2, INT32_MIN, INT32_MAX},
         {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff, 0, 0, 0, 0x80, 0xff, 0xff, 0xff,
          0x7f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto encoded = vexa::wire::encodeBoBufferRecord(c.record);
        EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), c.bytes);
        // Decoding the expected bytes must give back every field, so each case checks both
        // directions.
        const auto decoded = vexa::wire::decodeBoBufferRecord(c.bytes.data(), c.bytes.size());
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->buffer, c.record.buffer);
        EXPECT_EQ(decoded->rwidth, c.record.rwidth);
        EXPECT_EQ(decoded->rheight, c.record.rheight);
        EXPECT_EQ(decoded->stride, c.record.stride);
        EXPECT_EQ(decoded->bpp, c.record.bpp);
    }
}

TEST(BoBufferRecord, OnlyExactSizesDecode)
{
    const Bytes bytes(24, 1);
    // Only exactly 20 bytes decode as a record: 24 bytes are refused even though they hold one,
    // and a null pointer fails even with the right size.
    for (size_t size : {0u, 4u, 19u, 21u, 24u})
        EXPECT_FALSE(vexa::wire::decodeBoBufferRecord(bytes.data(), size)) << size;
    EXPECT_FALSE(vexa::wire::decodeBoBufferRecord(nullptr, 20));

    for (size_t size : {0u, 3u, 5u, 8u})
        EXPECT_FALSE(vexa::wire::decodeBoBufferReply(bytes.data(), size)) << size;
    // A reply is one 4-byte word; -2 in two's complement is 0xfe followed by three 0xff, and it
    // must encode back to the same bytes.
    const Bytes minusTwo = {0xfe, 0xff, 0xff, 0xff};
    EXPECT_EQ(vexa::wire::decodeBoBufferReply(minusTwo.data(), 4), -2);
    const auto encoded = vexa::wire::encodeBoBufferReply(-2);
    EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), minusTwo);
}

} // namespace
