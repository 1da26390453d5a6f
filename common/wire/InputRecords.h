#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What the display bridge's virtual input devices write to the container:
// once per connection the device description, then batches of the kernel's
// input event records. Both little-endian; each decoder takes exactly its
// record's size and refuses any other.
namespace vexa {
namespace wire {

// The kernel's 64-bit `struct input_event` as the container reads it from a
// device socket: seconds, microseconds, type, code, value.
struct InputEventRecord
{
    static constexpr size_t kSize = 24;

    int64_t sec;
    int64_t usec;
    uint16_t type;
    uint16_t code;
    int32_t value;
};
static_assert(sizeof(InputEventRecord) == InputEventRecord::kSize, "input_event is 24 bytes");

void encodeInputEventRecord(const InputEventRecord &record, char *out);
bool decodeInputEventRecord(const char *data, size_t size, InputEventRecord *out);

// A batch is its records back to back, in order, so that it leaves in one
// write and a reader never sees half of it. Only whole records decode: a
// size that is not a multiple of 24 is refused.
std::vector<char> encodeInputEventBatch(const std::vector<InputEventRecord> &records);
bool decodeInputEventBatch(const char *data, size_t size, std::vector<InputEventRecord> *out);

// What a device tells the container about itself, once per connection and
// before any event: identity, the event codes it can send and the ranges of
// its absolute axes. Bit n of a map is bit n % 8 of byte n / 8.
struct DeviceDescription
{
    static constexpr size_t kSize = 896;
    static constexpr int kTextSize = 80;
    static constexpr int kKeyCodes = 768;
    static constexpr int kAbsCodes = 64;
    static constexpr int kRelCodes = 16;
    static constexpr int kPropCodes = 48;

    char name[kTextSize];
    int32_t driverVersion;
    uint16_t busType;
    uint16_t vendor;
    uint16_t product;
    uint16_t version;
    char physicalLocation[kTextSize];
    char uniqueId[kTextSize];
    uint8_t keyBits[kKeyCodes / 8];
    uint8_t absBits[kAbsCodes / 8];
    uint8_t relBits[kRelCodes / 8];
    uint8_t unusedBits1[2];
    uint8_t unusedBits2[2];
    uint8_t unusedBits3[16];
    uint8_t propBits[kPropCodes / 8];
    int32_t absMax[kAbsCodes];
    int32_t absMin[kAbsCodes];

    // All zero: no name, no bits, every range 0..0.
    DeviceDescription();

    // Texts longer than 79 bytes are cut, so the field always ends in NUL.
    void setName(const std::string &text);
    void setPhysicalLocation(const std::string &text);
    // Codes outside a map's range are ignored rather than written past it.
    void setKeyBit(int code);
    void setAbsBit(int code);
    void setRelBit(int code);
    void setPropBit(int code);
    void setAbsMin(int axis, int value);
    void setAbsMax(int axis, int value);

    // The 896 little-endian bytes the container reads.
    std::vector<char> encode() const;
    // Exactly 896 bytes; any other size is refused.
    static bool decode(const char *data, size_t size, DeviceDescription *out);
};
static_assert(sizeof(DeviceDescription) == DeviceDescription::kSize, "the device description is 896 bytes");

} // namespace wire
} // namespace vexa
