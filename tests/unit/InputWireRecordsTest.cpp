// The bytes the container reads from the input-device sockets: the kernel's
// event records, their batches and the device description.
#include "wire/InputRecords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using vexa::wire::DeviceDescription;
using vexa::wire::InputEventRecord;

namespace {

// Renders bytes as lowercase hex, two digits per byte with the high nibble first. The cast to
// unsigned char keeps bytes above 0x7f from bringing in sign bits and indexing outside digits.
std::string hex(const std::vector<char> &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        out += digits[(static_cast<unsigned char>(c) >> 4) & 0xf];
        out += digits[static_cast<unsigned char>(c) & 0xf];
    }
    return out;
}

struct RecordCase
{
    const char *name;
    InputEventRecord record;
    const char *bytes; // 24 bytes as hex
};

TEST(InputEventRecordTest, EncodesLittleEndianKernelLayout)
{
    // Each expected string is a whole 24-byte record. Spaces may group the bytes and are stripped
    // before comparing. The second case gives sec eight distinct bytes, so any byte-order slip
    // shows in the output.
    const RecordCase cases[] = {
        {"report", {0, 0, 0, 0, 0}, "000000000000000000000000000000000000000000000000"},
        {"touch x", {0x0102030405060708LL, 999999, 3, 53, 539},
         "08070605040302013f420f0000000000030035001b020000"},
        {"tracking id -1", {1, 2, 3, 57, -1}, "01000000000000000200000000000000030039 00ffffffff"},
        {"wheel down", {-1, 0, 2, 8, -1}, "ffffffffffffffff000000000000000002000800ffffffff"},
    };
    for (const RecordCase &c : cases) {
        std::string expected = c.bytes;
        expected.erase(std::remove(expected.begin(), expected.end(), ' '), expected.end());
        // Each record is checked both ways: its encoding must match the hex, and decoding that
        // encoding and encoding it again must give the same hex, so no field is lost or changes
        // sign, as the value -1 in the last two cases would show.
        EXPECT_EQ(hex(vexa::wire::encodeInputEventBatch({c.record})), expected) << c.name;
        InputEventRecord back{};
        const std::vector<char> bytes = vexa::wire::encodeInputEventBatch({c.record});
        ASSERT_TRUE(vexa::wire::decodeInputEventRecord(bytes.data(), bytes.size(), &back)) << c.name;
        EXPECT_EQ(hex(vexa::wire::encodeInputEventBatch({back})), expected) << c.name;
    }
}

TEST(InputEventRecordTest, BatchDecodesWholeRecordsOnly)
{
    const std::vector<InputEventRecord> batch = {{5, 6, 1, 30, 1}, {5, 7, 0, 0, 0}, {8, 9, 1, 30, 0}};
    const std::vector<char> bytes = vexa::wire::encodeInputEventBatch(batch);
    // Three records of 24 bytes each make 72.
    ASSERT_EQ(bytes.size(), 72u);
    std::vector<InputEventRecord> back;
    ASSERT_TRUE(vexa::wire::decodeInputEventBatch(bytes.data(), bytes.size(), &back));
    ASSERT_EQ(back.size(), batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ(back[i].sec, batch[i].sec);
        EXPECT_EQ(back[i].usec, batch[i].usec);
        EXPECT_EQ(back[i].type, batch[i].type);
        EXPECT_EQ(back[i].code, batch[i].code);
        EXPECT_EQ(back[i].value, batch[i].value);
    }
    // Sizes that are not whole multiples of 24 fail, whether shorter than one record or one byte
    // past or short of a whole record.
    for (size_t size : {size_t(1), size_t(23), size_t(25), size_t(71)})
        EXPECT_FALSE(vexa::wire::decodeInputEventBatch(bytes.data(), size, &back)) << size;
    // A null pointer with size 0 is a valid empty batch, and afterwards back is empty even though
    // it held three records from the decode above.
    EXPECT_TRUE(vexa::wire::decodeInputEventBatch(nullptr, 0, &back));
    EXPECT_TRUE(back.empty());
    EXPECT_TRUE(vexa::wire::encodeInputEventBatch({}).empty());
}

TEST(WireSizeTest, DecodersRefuseAnyOtherSize)
{
    // All-zero input is enough to test sizes alone: a record decodes only from exactly 24 bytes,
    // and a description only from exactly 896.
    const std::vector<char> zeros(1024, 0);
    InputEventRecord record{};
    DeviceDescription description;
    for (size_t size : {size_t(0), size_t(23), size_t(25)})
        EXPECT_FALSE(vexa::wire::decodeInputEventRecord(zeros.data(), size, &record)) << size;
    EXPECT_TRUE(vexa::wire::decodeInputEventRecord(zeros.data(), 24, &record));
    for (size_t size : {size_t(0), size_t(895), size_t(897)})
        EXPECT_FALSE(DeviceDescription::decode(zeros.data(), size, &description)) << size;
    EXPECT_TRUE(DeviceDescription::decode(zeros.data(), 896, &description));
}

TEST(DeviceDescriptionTest, FieldsLandAtTheirOffsets)
{
    // Every field gets a distinctive value so its offset within the 896 bytes can be checked
    // directly.
    DeviceDescription d;
    d.setName("vexa_touchscreen");
    d.driverVersion = 1;
    d.busType = 6;
    d.vendor = 0x0102;
    d.product = 3;
    d.version = 4;
    d.setPhysicalLocation("none");
    d.setKeyBit(272);
    d.setAbsBit(53);
    d.setRelBit(8);
    d.setPropBit(1);
    d.setAbsMax(53, 539);
    d.setAbsMin(57, -1);
    const std::vector<char> b = d.encode();
    ASSERT_EQ(b.size(), 896u);

    EXPECT_STREQ(b.data(), "vexa_touchscreen");
    // Bytes 80 to 91 hold driverVersion as four bytes, then bus, vendor, product and version as
    // two bytes each, all low byte first, so vendor 0x0102 shows as 02 01.
    EXPECT_EQ(hex({b.begin() + 80, b.begin() + 92}), "010000000600020103000400");
    EXPECT_STREQ(b.data() + 92, "none");
    // A bit map stores code n in byte n/8 at bit n%8: key code 272 sets byte 252+34 to 1, and abs
    // code 53 sets bit 5 of byte 348+6.
    EXPECT_EQ(b[252 + 272 / 8], 1 << (272 % 8));
    EXPECT_EQ(b[348 + 53 / 8], 1 << (53 % 8));
    // Rel code 8 is bit 0 of that map's second byte; prop code 1 is bit 1, the value 2, of byte
    // 378.
    EXPECT_EQ(b[356 + 1], 1);
    EXPECT_EQ(b[378], 2);
    // Abs maxima start at byte 384 and minima at byte 640, four bytes per code: 539 for code 53
    // and -1 for code 57.
    EXPECT_EQ(hex({b.begin() + 384 + 4 * 53, b.begin() + 384 + 4 * 54}), "1b020000");
    EXPECT_EQ(hex({b.begin() + 640 + 4 * 57, b.begin() + 640 + 4 * 58}), "ffffffff");

    // Nothing else is set: the unique id and the three unused maps stay zero.
    int nonZero = 0;
    // Counts every nonzero byte; the total must be exactly 36, so a stray write anywhere in the
    // encoding fails.
    for (char c : b)
        nonZero += c != 0;
    // name, driver, bus, vendor (2), product, version, location, 4 bits, max (2), min (4)
    EXPECT_EQ(nonZero, 16 + 1 + 1 + 2 + 1 + 1 + 4 + 4 + 2 + 4);
}

TEST(DeviceDescriptionTest, LongTextsAreCutAndOutOfRangeCodesIgnored)
{
    DeviceDescription d;
    // A 200-byte name and an 80-byte location each keep only 79 bytes followed by a zero, which
    // fills each field with its terminator included.
    d.setName(std::string(200, 'n'));
    d.setPhysicalLocation(std::string(80, 'p'));
    // Every code here is outside its map, so none may set a bit, a minimum or a maximum; the same
    // holds for rel 16 and prop 48 below.
    for (int code : {-1, 768, 100000})
        d.setKeyBit(code);
    for (int code : {-1, 64})
        d.setAbsBit(code), d.setAbsMax(code, 7), d.setAbsMin(code, 7);
    d.setRelBit(16);
    d.setPropBit(48);
    const std::vector<char> b = d.encode();
    EXPECT_EQ(std::string(b.data()), std::string(79, 'n'));
    EXPECT_EQ(b[79], 0);
    EXPECT_EQ(std::string(b.data() + 92), std::string(79, 'p'));
    EXPECT_EQ(b[171], 0);
    // Everything after the location's terminator must stay zero, which shows that every
    // out-of-range call was dropped.
    for (size_t i = 172; i < b.size(); ++i)
        ASSERT_EQ(b[i], 0) << "byte " << i;
}

} // namespace
