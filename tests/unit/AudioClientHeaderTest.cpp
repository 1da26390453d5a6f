#include "AudioClientHeader.h"

#include <gtest/gtest.h>

namespace {

TEST(AudioClientHeader, WordsAreLittleEndian)
{
    struct Case
    {
        unsigned char bytes[4];
        int32_t value;
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, 0},
        {{1, 0, 0, 0}, 1},
        {{0x80, 0x3e, 0, 0}, 16000},
        {{0x44, 0xac, 0, 0}, 44100},
        {{0xff, 0xff, 0xff, 0xff}, -1},
        {{0, 0, 0, 0x80}, INT32_MIN},
    };
    for (const Case &c : cases)
        EXPECT_EQ(AudioClientHeader::decodeWord(c.bytes), c.value);
}

TEST(AudioClientHeader, OnlyThreeRatesAreHonoured)
{
    const std::pair<int32_t, int32_t> cases[] = {
        {8000, 8000}, {16000, 16000}, {48000, 48000}, {44100, 0},
        {0, 0}, {-16000, 0}, {INT32_MAX, 0}, {96000, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(AudioClientHeader::recordingRate(c.first), c.second) << c.first;
}

} // namespace
