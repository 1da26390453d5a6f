#pragma once

#include <QtGlobal>

#include <cstddef>
#include <string>
#include <vector>

namespace vexa {
namespace input {

// What a device tells the container about itself, once per connection and
// before any event: identity, the event codes it can send and the ranges of
// its absolute axes. Bit n of a map is bit n % 8 of byte n / 8.
struct DeviceDescription
{
    static constexpr std::size_t kSize = 896;
    static constexpr int kTextSize = 80;
    static constexpr int kKeyCodes = 768;
    static constexpr int kAbsCodes = 64;
    static constexpr int kRelCodes = 16;
    static constexpr int kPropCodes = 48;

    char name[kTextSize];
    qint32 driverVersion;
    quint16 busType;
    quint16 vendor;
    quint16 product;
    quint16 version;
    char physicalLocation[kTextSize];
    char uniqueId[kTextSize];
    quint8 keyBits[kKeyCodes / 8];
    quint8 absBits[kAbsCodes / 8];
    quint8 relBits[kRelCodes / 8];
    quint8 unusedBits1[2];
    quint8 unusedBits2[2];
    quint8 unusedBits3[16];
    quint8 propBits[kPropCodes / 8];
    qint32 absMax[kAbsCodes];
    qint32 absMin[kAbsCodes];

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
    static bool decode(const char *data, std::size_t size, DeviceDescription *out);
};
static_assert(sizeof(DeviceDescription) == DeviceDescription::kSize, "the device description is 896 bytes");

} // namespace input
} // namespace vexa
