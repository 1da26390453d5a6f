// The camera reply's three bytes.
#include "wire/CameraReply.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace vexa::wire;

namespace {

// Encoding writes exactly three bytes (zero, status, number) and leaves the fourth 0xaa byte
// alone. Decoding accepts a size of exactly 3 and a non-null buffer, and refuses sizes 0, 2 and 4.
TEST(CameraReply, BytesArePinnedAndOnlyThreeDecode)
{
    CameraReply reply;
    reply.status = 2;
    reply.number = 0xfe;
    uint8_t bytes[4] = {0xaa, 0xaa, 0xaa, 0xaa};
    encodeCameraReply(reply, bytes);
    const uint8_t expected[4] = {0, 2, 0xfe, 0xaa};
    EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof(bytes)));

    CameraReply back;
    ASSERT_TRUE(decodeCameraReply(bytes, 3, &back));
    EXPECT_EQ(back.zero, 0);
    EXPECT_EQ(back.status, 2);
    EXPECT_EQ(back.number, 0xfe);
    for (size_t size : {size_t(0), size_t(2), size_t(4)})
        EXPECT_FALSE(decodeCameraReply(bytes, size, &back)) << size;
    EXPECT_FALSE(decodeCameraReply(nullptr, 3, &back));
}

} // namespace
