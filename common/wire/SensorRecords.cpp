/*
 * Builds the sensor and GPS text records and copies them to and from the wire unchanged. The make
 * functions assemble a string and pass it to fillText, which zeroes the field and copies at most
 * the field's size. A text that fills the field therefore keeps no terminating zero.
 */
#include "wire/SensorRecords.h"

#include <algorithm>
#include <cstring>

namespace vexa {
namespace wire {

namespace {

const char kSentenceStart[] = "$GPGGA,005548,";
const char kSentenceEnd[] = ",1,06,,0.0,M,0.,M,,0000*47";
const char kDefaultPosition[] = "3954.4405,N,11623.4799,E";

// With a 14-byte start and a 26-byte end, 65 - 14 - 26 leaves 25 bytes for the position.
static_assert(GpsRecord::kMaxPositionSize == GpsRecord::kSize - (sizeof(kSentenceStart) - 1) - (sizeof(kSentenceEnd) - 1),
              "a position of the longest size fills the record exactly");

// Copies `text` into a zeroed field, cut to the field.
template <size_t N>
void fillText(char (&field)[N], const std::string &text)
{
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N));
}

} // namespace

SensorRecord makeSensorRecord(const std::string &reading, int64_t secondsSinceEpoch)
{
    // The prefix is 13 bytes, so at most 11 bytes of the reading survive the cut; for example, a
    // 20-byte reading keeps only its first 11.
    std::string text = ("acceleration:" + reading).substr(0, SensorRecord::kReadingField);
    text += "sync:";
    text += std::to_string(secondsSinceEpoch);
    SensorRecord record;
    fillText(record.text, text);
    return record;
}

void encodeSensorRecord(const SensorRecord &record, uint8_t *out)
{
    std::memcpy(out, record.text, SensorRecord::kSize);
}

bool decodeSensorRecord(const uint8_t *data, size_t size, SensorRecord *out)
{
    if (data == nullptr || out == nullptr || size != SensorRecord::kSize)
        return false;
    std::memcpy(out->text, data, SensorRecord::kSize);
    return true;
}

GpsRecord makeGpsRecord(const std::string &position)
{
    GpsRecord record;
    // A position longer than 25 bytes pushes the end of the checksum past the record, where it is
    // cut off.
    fillText(record.sentence, kSentenceStart + (position.empty() ? std::string(kDefaultPosition) : position) + kSentenceEnd);
    return record;
}

void encodeGpsRecord(const GpsRecord &record, uint8_t *out)
{
    std::memcpy(out, record.sentence, GpsRecord::kSize);
}

bool decodeGpsRecord(const uint8_t *data, size_t size, GpsRecord *out)
{
    if (data == nullptr || out == nullptr || size != GpsRecord::kSize)
        return false;
    std::memcpy(out->sentence, data, GpsRecord::kSize);
    return true;
}

} // namespace wire
} // namespace vexa
