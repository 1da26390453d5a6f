/*
 * Checks the audio client header's coding of a 4-byte little-endian signed word in both
 * directions. A size other than four or a null buffer fails and leaves the output value untouched.
 * The rate filter keeps 8000, 16000 and 48000 and gives 0 for each other rate tried.
 */
#include "wire/AudioClientHeader.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

namespace AudioClientHeader = vexa::wire::AudioClientHeader;

namespace {

TEST(AudioClientHeader, WordsAreLittleEndian)
{
    struct Case
    {
        unsigned char bytes[4];
        int32_t value;
    };
    // {0x80, 0x3e} is 0x3e80 = 16000, low byte first; 0x80 in the fourth byte alone sets the sign
    // bit and gives INT32_MIN.
    const Case cases[] = {
        {{0, 0, 0, 0}, 0},
        {{1, 0, 0, 0}, 1},
        {{0x80, 0x3e, 0, 0}, 16000},
        {{0x44, 0xac, 0, 0}, 44100},
        {{0xff, 0xff, 0xff, 0xff}, -1},
        {{0, 0, 0, 0x80}, INT32_MIN},
    };
    for (const Case &c : cases) {
        int32_t value = 0;
        ASSERT_TRUE(AudioClientHeader::decodeWord(c.bytes, sizeof(c.bytes), &value)) << c.value;
        EXPECT_EQ(value, c.value);
        unsigned char again[4];
        AudioClientHeader::encodeWord(c.value, again);
        EXPECT_EQ(0, std::memcmp(again, c.bytes, 4)) << c.value;
    }
}

TEST(AudioClientHeader, DecoderRefusesAnyOtherSize)
{
    const unsigned char bytes[8] = {1, 0, 0, 0, 1, 0, 0, 0};
    int32_t value = 7;
    for (size_t size : {size_t(0), size_t(3), size_t(5), size_t(8)})
        EXPECT_FALSE(AudioClientHeader::decodeWord(bytes, size, &value)) << size;
    EXPECT_FALSE(AudioClientHeader::decodeWord(nullptr, 4, &value));
    // The value set before the calls survives all of the failed decodes.
    EXPECT_EQ(value, 7);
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
