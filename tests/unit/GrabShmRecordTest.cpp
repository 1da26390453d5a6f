// The record in the screen grab's shared segment, byte for byte.
#include "wire/GrabShmRecord.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace vexa::wire;

namespace {

// Layout pinned as little-endian: width 1920 = 0x0780 at bytes 0–3 and height 1080 = 0x0438 at
// bytes 4–7. Four zero bytes follow at 8–11, then the format at 12–15 and the 64-bit address at
// 16–23. The bytes are then decoded back.
TEST(GrabRecord, BytesArePinned)
{
    GrabShmRecord r;
    r.width = 1920;
    r.height = 1080;
    r.format = 6;
    r.address = 0x0000'7f12'3456'789aull;
    uint8_t bytes[24];
    encodeGrabShmRecord(r, bytes);
    const uint8_t expected[24] = {0x80, 0x07, 0, 0, 0x38, 0x04, 0, 0, 0, 0, 0, 0,
                                  6, 0, 0, 0, 0x9a, 0x78, 0x56, 0x34, 0x12, 0x7f, 0, 0};
    EXPECT_EQ(std::memcmp(bytes, expected, 24), 0);
    GrabShmRecord back;
    ASSERT_TRUE(decodeGrabShmRecord(bytes, sizeof(bytes), &back));
    EXPECT_EQ(back.width, 1920u);
    EXPECT_EQ(back.height, 1080u);
    EXPECT_EQ(back.format, 6u);
    EXPECT_EQ(back.address, r.address);
}

// Only exactly 24 bytes from a non-null pointer decode, and even 24 zero bytes are accepted.
TEST(GrabRecord, DecoderRefusesAnyOtherSize)
{
    const uint8_t bytes[32] = {};
    GrabShmRecord r;
    for (size_t size : {size_t(0), size_t(23), size_t(25), size_t(32)})
        EXPECT_FALSE(decodeGrabShmRecord(bytes, size, &r)) << size;
    EXPECT_FALSE(decodeGrabShmRecord(nullptr, 24, &r));
    EXPECT_TRUE(decodeGrabShmRecord(bytes, 24, &r));
}

} // namespace
