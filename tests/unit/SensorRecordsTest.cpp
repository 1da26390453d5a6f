// The sensor and GPS records: the text in them, cut and zero-padded to the
// size the container reads, and their decoders.
#include "wire/SensorRecords.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace vexa::wire;

namespace {

std::string padded(const std::string &text, size_t size)
{
    return text + std::string(size - text.size(), '\0');
}

// The buffer starts as 0xaa bytes, so any byte the encoder leaves unwritten shows up in the
// comparison; matching the padded text shows it writes all sizeof(Record) bytes.
template <class Record>
std::string bytesOf(const Record &record, void (*encode)(const Record &, uint8_t *))
{
    std::vector<uint8_t> out(sizeof(Record), 0xaa);
    encode(record, out.data());
    return std::string(out.begin(), out.end());
}

TEST(SensorRecords, SensorTextIsCutThenStampedAndPadded)
{
    struct Case
    {
        const char *name;
        std::string reading;
        int64_t seconds;
        std::string text; // before the zero padding
    };
    // Seconds keep their sign, and the 19 digits of INT64_MAX still fit: 24 + 5 + 19 = 48 bytes
    // before the zeros.
    const Case cases[] = {
        {"reading fills the field", "-8.:3.0:6.6", 1700000000, "acceleration:-8.:3.0:6.6sync:1700000000"},
        {"long reading is cut to 24 bytes", "1.2345:6.7890:1.2345", 1700000000,
         "acceleration:1.2345:6.78sync:1700000000"},
        {"empty reading", "", 0, "acceleration:sync:0"},
        {"negative seconds", "1", -5, "acceleration:1sync:-5"},
        {"largest seconds still fit", "-8.:3.0:6.6", INT64_MAX, "acceleration:-8.:3.0:6.6sync:9223372036854775807"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(bytesOf(makeSensorRecord(c.reading, c.seconds), encodeSensorRecord), padded(c.text, 128)) << c.name;
}

TEST(SensorRecords, GpsSentenceIsCutOrPadded)
{
    struct Case
    {
        const char *name;
        std::string position;
        std::string record; // all 65 bytes
    };
    // The position goes between $GPGGA,005548, (14 bytes) and a fixed 26-byte tail, and the whole
    // is cut at 65. 14 + 25 + 26 = 65 exactly, while a longer position pushes the end of the tail
    // out with no terminating zero.
    const Case cases[] = {
        {"empty position gives the default", "",
         padded("$GPGGA,005548,3954.4405,N,11623.4799,E,1,06,,0.0,M,0.,M,,0000*47", 65)},
        {"short position is followed by zeros", "1,N,2,E", padded("$GPGGA,005548,1,N,2,E,1,06,,0.0,M,0.,M,,0000*47", 65)},
        {"25 bytes fill the record", "3954.44050,N,11623.4799,E",
         "$GPGGA,005548,3954.44050,N,11623.4799,E,1,06,,0.0,M,0.,M,,0000*47"},
        {"longer position is cut without zero", "3954.44050,N,11623.479900,E,12",
         "$GPGGA,005548,3954.44050,N,11623.479900,E,12,1,06,,0.0,M,0.,M,,00"},
    };
    for (const Case &c : cases) {
        // Checks the table itself, so a mistyped expectation stops here rather than in the
        // comparison.
        ASSERT_EQ(c.record.size(), 65u) << "the case itself: " << c.name;
        EXPECT_EQ(bytesOf(makeGpsRecord(c.position), encodeGpsRecord), c.record) << c.name;
    }
}

TEST(SensorRecords, DecodersTakeExactlyOneRecord)
{
    const std::vector<uint8_t> bytes(256, 'x');
    SensorRecord sensor;
    GpsRecord gps;
    // Sizes on either side of 65 and 128 are refused by both decoders; each takes only its exact
    // record size.
    for (size_t size : {size_t(0), size_t(64), size_t(66), size_t(127), size_t(129)}) {
        EXPECT_FALSE(decodeSensorRecord(bytes.data(), size, &sensor)) << size;
        EXPECT_FALSE(decodeGpsRecord(bytes.data(), size, &gps)) << size;
    }
    EXPECT_FALSE(decodeSensorRecord(nullptr, 128, &sensor));
    EXPECT_FALSE(decodeGpsRecord(nullptr, 65, &gps));
    ASSERT_TRUE(decodeSensorRecord(bytes.data(), 128, &sensor));
    ASSERT_TRUE(decodeGpsRecord(bytes.data(), 65, &gps));
    // A decoded record encodes back to the same x bytes, so decoding keeps every byte.
    EXPECT_EQ(bytesOf(sensor, encodeSensorRecord), std::string(128, 'x'));
    EXPECT_EQ(bytesOf(gps, encodeGpsRecord), std::string(65, 'x'));
}

} // namespace
