/*
 * Lays out the two kinds of record a virtual input device sends the container, and reads them
 * back. Event records go field by field through putLittleEndian and getLittleEndian at fixed
 * offsets, and a batch is those records placed end to end. DeviceDescription keeps its wire layout
 * in its own members, which static assertions pin down, so encode and decode walk the same offsets
 * with offsetof. Integers are converted one at a time, while texts and bit maps, being bytes, are
 * copied as they stand.
 */
#include "wire/InputRecords.h"

#include "wire/LittleEndian.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace vexa {
namespace wire {

namespace {
// Offsets of the fields in an input event record.
constexpr size_t kSecOffset = 0;
// Each field starts where the one before it ends: two 8-byte times, two 2-byte fields at 16 and
// 18, and a 4-byte value at 20, which fill the 24 bytes with no padding.
constexpr size_t kUsecOffset = 8;
constexpr size_t kTypeOffset = 16;
constexpr size_t kCodeOffset = 18;
constexpr size_t kValueOffset = 20;
} // namespace

void encodeInputEventRecord(const InputEventRecord &record, char *out)
{
    putLittleEndian<int64_t>(out + kSecOffset, record.sec);
    putLittleEndian<int64_t>(out + kUsecOffset, record.usec);
    putLittleEndian<uint16_t>(out + kTypeOffset, record.type);
    putLittleEndian<uint16_t>(out + kCodeOffset, record.code);
    putLittleEndian<int32_t>(out + kValueOffset, record.value);
}

// When the size is refused, out is left untouched; otherwise every field is overwritten.
bool decodeInputEventRecord(const char *data, size_t size, InputEventRecord *out)
{
    if (data == nullptr || out == nullptr || size != InputEventRecord::kSize)
        return false;
    out->sec = getLittleEndian<int64_t>(data + kSecOffset);
    out->usec = getLittleEndian<int64_t>(data + kUsecOffset);
    out->type = getLittleEndian<uint16_t>(data + kTypeOffset);
    out->code = getLittleEndian<uint16_t>(data + kCodeOffset);
    out->value = getLittleEndian<int32_t>(data + kValueOffset);
    return true;
}

std::vector<char> encodeInputEventBatch(const std::vector<InputEventRecord> &records)
{
    // There is one 24-byte slot per record, so an empty list gives an empty buffer and three
    // records give 72 bytes.
    std::vector<char> buffer(InputEventRecord::kSize * records.size());
    char *out = buffer.data();
    for (const InputEventRecord &record : records) {
        encodeInputEventRecord(record, out);
        out += InputEventRecord::kSize;
    }
    return buffer;
}

bool decodeInputEventBatch(const char *data, size_t size, std::vector<InputEventRecord> *out)
{
    // A null data pointer is allowed only with size 0, which yields an empty list. For example, 48
    // bytes give two records, while 50 bytes are refused and out is left unchanged.
    if (out == nullptr || (data == nullptr && size != 0) || size % InputEventRecord::kSize != 0)
        return false;
    out->resize(size / InputEventRecord::kSize);
    for (size_t i = 0; i < out->size(); ++i)
        decodeInputEventRecord(data + i * InputEventRecord::kSize, InputEventRecord::kSize, &(*out)[i]);
    return true;
}

// The struct's own layout is the wire layout; the assertions keep the two
// from drifting when a field is touched.
static_assert(offsetof(DeviceDescription, driverVersion) == 80, "driver version at 80");
// The offsets follow from the member sizes: an 80-byte name, a 4-byte driver version, four 2-byte
// fields from 84, two 80-byte texts, 96 key bytes from 252, then the smaller maps, and at 384 two
// arrays of 64 four-byte values.
static_assert(offsetof(DeviceDescription, busType) == 84, "bus type at 84");
static_assert(offsetof(DeviceDescription, version) == 90, "version at 90");
static_assert(offsetof(DeviceDescription, physicalLocation) == 92, "physical location at 92");
static_assert(offsetof(DeviceDescription, uniqueId) == 172, "unique id at 172");
static_assert(offsetof(DeviceDescription, keyBits) == 252, "key bits at 252");
static_assert(offsetof(DeviceDescription, absBits) == 348, "absolute-axis bits at 348");
static_assert(offsetof(DeviceDescription, relBits) == 356, "relative-axis bits at 356");
static_assert(offsetof(DeviceDescription, unusedBits3) == 362, "last zero bit map at 362");
static_assert(offsetof(DeviceDescription, propBits) == 378, "property bits at 378");
static_assert(offsetof(DeviceDescription, absMax) == 384, "axis maxima at 384");
static_assert(offsetof(DeviceDescription, absMin) == 640, "axis minima at 640");

namespace {

void setText(char (&field)[DeviceDescription::kTextSize], const std::string &text)
{
    // Zeroing first leaves every byte after the text as zero, so no earlier contents reach the
    // wire; snprintf then writes at most 79 bytes and a terminating zero.
    std::memset(field, 0, sizeof(field));
    std::snprintf(field, sizeof(field), "%s", text.c_str());
}

template <std::size_t N>
void setBit(uint8_t (&bits)[N], int code)
{
    // N bytes hold N * 8 codes, so keyBits takes codes 0 to 767. For example, code 10 sets bit 2
    // of byte 1.
    if (code < 0 || static_cast<std::size_t>(code) >= N * 8)
        return;
    bits[code / 8] = static_cast<uint8_t>(bits[code / 8] | (1u << (code % 8)));
}

} // namespace

DeviceDescription::DeviceDescription()
{
    // Clears every member at once, the unusedBits maps included, so encode sends zeros wherever no
    // setter wrote.
    std::memset(static_cast<void *>(this), 0, sizeof(*this));
}

void DeviceDescription::setName(const std::string &text)
{
    setText(name, text);
}

void DeviceDescription::setPhysicalLocation(const std::string &text)
{
    setText(physicalLocation, text);
}

void DeviceDescription::setKeyBit(int code)
{
    setBit(keyBits, code);
}

void DeviceDescription::setAbsBit(int code)
{
    setBit(absBits, code);
}

void DeviceDescription::setRelBit(int code)
{
    setBit(relBits, code);
}

void DeviceDescription::setPropBit(int code)
{
    setBit(propBits, code);
}

void DeviceDescription::setAbsMin(int axis, int value)
{
    if (axis >= 0 && axis < kAbsCodes)
        absMin[axis] = value;
}

void DeviceDescription::setAbsMax(int axis, int value)
{
    if (axis >= 0 && axis < kAbsCodes)
        absMax[axis] = value;
}

std::vector<char> DeviceDescription::encode() const
{
    std::vector<char> out(kSize, 0);
    char *p = out.data();
    // Texts are copied as whole fields with their zero padding, because bytes have no byte order.
    std::memcpy(p + offsetof(DeviceDescription, name), name, sizeof(name));
    putLittleEndian<int32_t>(p + offsetof(DeviceDescription, driverVersion), driverVersion);
    putLittleEndian<uint16_t>(p + offsetof(DeviceDescription, busType), busType);
    putLittleEndian<uint16_t>(p + offsetof(DeviceDescription, vendor), vendor);
    putLittleEndian<uint16_t>(p + offsetof(DeviceDescription, product), product);
    putLittleEndian<uint16_t>(p + offsetof(DeviceDescription, version), version);
    std::memcpy(p + offsetof(DeviceDescription, physicalLocation), physicalLocation, sizeof(physicalLocation));
    std::memcpy(p + offsetof(DeviceDescription, uniqueId), uniqueId, sizeof(uniqueId));
    // The bit maps run from keyBits to the end of propBits without a gap.
    std::memcpy(p + offsetof(DeviceDescription, keyBits), keyBits,
                offsetof(DeviceDescription, absMax) - offsetof(DeviceDescription, keyBits));
    // Each axis is written twice: its maximum into the first 256-byte array and its minimum into
    // the second, 4 bytes apart per axis. For example, axis 1 lands at 388 and at 644.
    for (int i = 0; i < kAbsCodes; ++i) {
        putLittleEndian<int32_t>(p + offsetof(DeviceDescription, absMax) + 4 * i, absMax[i]);
        putLittleEndian<int32_t>(p + offsetof(DeviceDescription, absMin) + 4 * i, absMin[i]);
    }
    return out;
}

bool DeviceDescription::decode(const char *data, std::size_t size, DeviceDescription *out)
{
    if (data == nullptr || out == nullptr || size != kSize)
        return false;
    // Texts keep the 80 bytes as sent, with no terminating zero forced on them; fixedFieldText
    // reads such a field without passing its end.
    std::memcpy(out->name, data + offsetof(DeviceDescription, name), sizeof(out->name));
    out->driverVersion = getLittleEndian<int32_t>(data + offsetof(DeviceDescription, driverVersion));
    out->busType = getLittleEndian<uint16_t>(data + offsetof(DeviceDescription, busType));
    out->vendor = getLittleEndian<uint16_t>(data + offsetof(DeviceDescription, vendor));
    out->product = getLittleEndian<uint16_t>(data + offsetof(DeviceDescription, product));
    out->version = getLittleEndian<uint16_t>(data + offsetof(DeviceDescription, version));
    std::memcpy(out->physicalLocation, data + offsetof(DeviceDescription, physicalLocation),
                sizeof(out->physicalLocation));
    std::memcpy(out->uniqueId, data + offsetof(DeviceDescription, uniqueId), sizeof(out->uniqueId));
    // The 132 bytes from 252 to 384 fill every bit map at once, the unusedBits maps included.
    std::memcpy(out->keyBits, data + offsetof(DeviceDescription, keyBits),
                offsetof(DeviceDescription, absMax) - offsetof(DeviceDescription, keyBits));
    for (int i = 0; i < kAbsCodes; ++i) {
        out->absMax[i] = getLittleEndian<int32_t>(data + offsetof(DeviceDescription, absMax) + 4 * i);
        out->absMin[i] = getLittleEndian<int32_t>(data + offsetof(DeviceDescription, absMin) + 4 * i);
    }
    return true;
}

} // namespace wire
} // namespace vexa
