#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The fixed-size text records the sensor and GPS bridges write to their one
// container client: one record per reading or position, zero-padded to the
// size the container reads.
namespace vexa {
namespace wire {

// An accelerometer reading: "acceleration:" and the reading, cut to
// kReadingField bytes, then "sync:" and the seconds since the epoch.
struct SensorRecord
{
    static constexpr size_t kSize = 128;
    static constexpr size_t kReadingField = 24;

    char text[kSize];
};
static_assert(sizeof(SensorRecord) == SensorRecord::kSize, "a sensor record is 128 bytes");
static_assert(SensorRecord::kReadingField + 5 + 20 < SensorRecord::kSize,
              "the longest text, with \"sync:\" and 64-bit seconds, fits one record");

// `reading` is Latin-1 text.
SensorRecord makeSensorRecord(const std::string &reading, int64_t secondsSinceEpoch);
void encodeSensorRecord(const SensorRecord &record, uint8_t *out);
bool decodeSensorRecord(const uint8_t *data, size_t size, SensorRecord *out);

// A position as the "$GPGGA" sentence the container's reader expects: the
// time, the fix fields and the checksum stand as they are, whatever the
// position; the sentence is cut to the record.
struct GpsRecord
{
    static constexpr size_t kSize = 65;
    // The longest position whose sentence still fits the record whole,
    // checksum included.
    static constexpr size_t kMaxPositionSize = 25;

    char sentence[kSize];
};
static_assert(sizeof(GpsRecord) == GpsRecord::kSize, "a GPS record is 65 bytes");

// `position` is Latin-1 text; an empty one gives the default position.
GpsRecord makeGpsRecord(const std::string &position);
void encodeGpsRecord(const GpsRecord &record, uint8_t *out);
bool decodeGpsRecord(const uint8_t *data, size_t size, GpsRecord *out);

} // namespace wire
} // namespace vexa
