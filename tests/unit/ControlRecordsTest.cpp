// The control sockets' records: bytes pinned, sizes enforced, texts bounded.
#include "wire/ControlRecords.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace vexa::wire;

namespace {

// Builds the expected wire image: a buffer of `size` zero bytes with each piece copied in at its
// byte offset, so any byte no piece names is expected to be zero.
std::vector<uint8_t> bytesOf(std::initializer_list<std::pair<size_t, std::vector<uint8_t>>> pieces, size_t size)
{
    std::vector<uint8_t> out(size, 0);
    for (const auto &piece : pieces)
        std::copy(piece.second.begin(), piece.second.end(), out.begin() + static_cast<long>(piece.first));
    return out;
}

// Pins the layout through the encoder. command sits at 0, a0 to a3 each take four little-endian
// bytes from 4 to 16, name starts at 20 and path at 148. For example, a1 = 0x01020304 is written
// as 4, 3, 2, 1, and a0 = -1 as four 0xff bytes.
TEST(ControlRecords, FrontControlCommandBytesArePinned)
{
    FrontControlCommand command{};
    command.command = 4;
    command.a0 = -1;
    command.a1 = 0x01020304;
    command.a2 = 2;
    command.a3 = 3;
    strcpy(command.name, "bo");
    strcpy(command.path, "/s");
    std::vector<uint8_t> encoded(FrontControlCommand::kSize);
    encodeFrontControlCommand(command, encoded.data());
    const auto expected = bytesOf({{0, {4, 0, 0, 0}},
                                   {4, {0xff, 0xff, 0xff, 0xff}},
                                   {8, {4, 3, 2, 1}},
                                   {12, {2, 0, 0, 0}},
                                   {16, {3, 0, 0, 0}},
                                   {20, {'b', 'o'}},
                                   {148, {'/', 's'}}},
                                  FrontControlCommand::kSize);
    EXPECT_EQ(encoded, expected);

    // Decodes the hand-built bytes rather than the encoder's output, so the decoder is checked
    // against the pinned layout on its own.
    FrontControlCommand decoded;
    ASSERT_TRUE(decodeFrontControlCommand(expected.data(), expected.size(), &decoded));
    EXPECT_EQ(decoded.command, 4);
    EXPECT_EQ(decoded.a0, -1);
    EXPECT_EQ(decoded.a1, 0x01020304);
    EXPECT_EQ(fixedFieldText(decoded.name, sizeof(decoded.name)), "bo");
    EXPECT_EQ(fixedFieldText(decoded.path, sizeof(decoded.path)), "/s");
}

// A 32-byte key leaves no room for a zero byte. The value starts right after it at offset 32, and
// decoding must still end the key at its field.
TEST(ControlRecords, PropRecordKeyFilledToTheLastByteIsTakenWhole)
{
    const std::string key(32, 'k');
    auto bytes = bytesOf({{0, std::vector<uint8_t>(key.begin(), key.end())}, {32, {'v', '1'}}}, PropRecord::kSize);
    PropRecord record;
    ASSERT_TRUE(decodePropRecord(bytes.data(), bytes.size(), &record));
    // fixedFieldText yields the whole field when the field holds no zero byte, so the key comes
    // back with all 32 characters.
    EXPECT_EQ(fixedFieldText(record.key, sizeof(record.key)), key);
    EXPECT_EQ(fixedFieldText(record.value, sizeof(record.value)), "v1");

    std::vector<uint8_t> encoded(PropRecord::kSize);
    encodePropRecord(record, encoded.data());
    // The round trip gives back the same bytes, so the encoder adds no terminator of its own to a
    // key that fills its field.
    EXPECT_EQ(encoded, bytes);

    // A value without a zero byte stops at its field, not in what follows.
    std::vector<uint8_t> full(PropRecord::kSize, 'x');
    ASSERT_TRUE(decodePropRecord(full.data(), full.size(), &record));
    // 92 is the value field's full length. A longer result would mean reading ran past the field.
    EXPECT_EQ(fixedFieldText(record.value, sizeof(record.value)).size(), 92u);
}

// The window record keeps command at 0 and id at 4. Later bytes are read through typed accessors
// that take a byte offset, so one byte range can be viewed as several types.
TEST(ControlRecords, WindowControlRecordFieldsByOffset)
{
    auto bytes = bytesOf({{0, {7, 0, 0, 0}},
                          {4, {9, 0, 0, 0}},
                          {8, {1, 2, 3, 4, 5, 6, 7, 0x80}},
                          {16, {0xfe, 0xff, 0xff, 0xff}},
                          {20, {0xff, 0xff, 0xff, 0xff}},
                          {24, {'a', 'p', 'p'}},
                          {32, {1, 0, 0, 0}}},
                         WindowControlRecord::kSize);
    WindowControlRecord record;
    ASSERT_TRUE(decodeWindowControlRecord(bytes.data(), bytes.size(), &record));
    EXPECT_EQ(record.command, 7u);
    EXPECT_EQ(record.id, 9u);
    // The eight little-endian bytes 01 02 03 04 05 06 07 80 give 0x8007060504030201. Its top bit
    // is set, so the signed value is negative.
    EXPECT_EQ(record.i64At(8), static_cast<int64_t>(0x8007060504030201ull));
    EXPECT_EQ(record.u32At(16), 0xfffffffeu);
    EXPECT_EQ(record.i32At(20), -1);
    // u8At reads only the low byte of the same little-endian word that i32At(20) reads as -1.
    EXPECT_EQ(record.u8At(20), 0xffu);
    EXPECT_EQ(record.startName(), "app");
    // startName stopped at the zero after "app" at byte 27, so the 1 at offset 32 is not part of
    // the name.
    EXPECT_EQ(record.u32At(32), 1u);
    // Fields past the record read as nothing.
    EXPECT_EQ(record.u32At(278), 0u);
    EXPECT_EQ(record.i64At(276), 0);

    std::vector<uint8_t> encoded(WindowControlRecord::kSize);
    // Encoding the decoded record reproduces every byte, including the ones only reachable through
    // the accessors.
    encodeWindowControlRecord(record, encoded.data());
    EXPECT_EQ(encoded, bytes);

    // A start name that fills the rest of the record ends with the record.
    std::vector<uint8_t> named(WindowControlRecord::kSize, 'n');
    ASSERT_TRUE(decodeWindowControlRecord(named.data(), named.size(), &record));
    // With no zero byte anywhere, the name takes the 256 bytes from its start to the end of the
    // record.
    EXPECT_EQ(record.startName(), std::string(256, 'n'));
}

TEST(ControlRecords, VirtualDisplayRecordBytesArePinned)
{
    // Layout: name from 0, the second argument (5) at 128, the six list values in order at 132 to
    // 152, and the last argument (1) at 156, which reads back as status.
    const VirtualDisplayRecord record = makeVirtualDisplayRecord("d", 5, {1, 2, 3, 4, 5, 6}, 1);
    std::vector<uint8_t> encoded(VirtualDisplayRecord::kSize);
    encodeVirtualDisplayRecord(record, encoded.data());
    const auto expected = bytesOf({{0, {'d'}},
                                   {128, {5, 0, 0, 0}},
                                   {132, {6, 0, 0, 0}},
                                   {136, {1, 0, 0, 0}},
                                   {140, {2, 0, 0, 0}},
                                   {144, {3, 0, 0, 0}},
                                   {148, {4, 0, 0, 0}},
                                   {152, {5, 0, 0, 0}},
                                   {156, {1, 0, 0, 0}}},
                                  VirtualDisplayRecord::kSize);
    EXPECT_EQ(encoded, expected);

    VirtualDisplayRecord decoded;
    ASSERT_TRUE(decodeVirtualDisplayRecord(expected.data(), expected.size(), &decoded));
    EXPECT_EQ(decoded.g6, 6);
    EXPECT_EQ(decoded.status, 1);

    // Names of 128 bytes or more do not fit with their zero: none is sent.
    const VirtualDisplayRecord longName = makeVirtualDisplayRecord(std::string(128, 'x'), 1, {}, 0);
    EXPECT_EQ(fixedFieldText(longName.name, sizeof(longName.name)), "");
    const VirtualDisplayRecord fits = makeVirtualDisplayRecord(std::string(127, 'x'), 1, {}, 0);
    EXPECT_EQ(fixedFieldText(fits.name, sizeof(fits.name)).size(), 127u);
}

// Each decoder must accept exactly its own size and refuse one byte less, one byte more, zero
// bytes and a null pointer.
TEST(ControlRecords, DecodersRefuseAnyOtherSize)
{
    struct Case
    {
        const char *name;
        size_t size;
        // The lambdas below capture nothing, so they convert to this plain function pointer. Each
        // decodes into a local record and returns only the verdict.
        bool (*decode)(const uint8_t *, size_t);
    };
    const Case cases[] = {
        {"front control", FrontControlCommand::kSize,
         [](const uint8_t *d, size_t n) { FrontControlCommand r; return decodeFrontControlCommand(d, n, &r); }},
        {"property", PropRecord::kSize,
         [](const uint8_t *d, size_t n) { PropRecord r; return decodePropRecord(d, n, &r); }},
        {"window control", WindowControlRecord::kSize,
         [](const uint8_t *d, size_t n) { WindowControlRecord r; return decodeWindowControlRecord(d, n, &r); }},
        {"virtual display", VirtualDisplayRecord::kSize,
         [](const uint8_t *d, size_t n) { VirtualDisplayRecord r; return decodeVirtualDisplayRecord(d, n, &r); }},
        {"key request", SkinKeycodeControlBuffer::kWireSize,
         [](const uint8_t *d, size_t n) { SkinKeycodeControlBuffer r; return decodeSkinKeycodeControlBuffer(d, n, &r); }},
    };
    // The zeroed buffer is larger than any size tried here, so the size + 1 call still reads from
    // valid memory. Only the length argument differs between calls.
    const std::vector<uint8_t> buffer(512, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // All-zero content is accepted at the right size, so each refusal below comes from the
        // length or the pointer alone.
        EXPECT_TRUE(c.decode(buffer.data(), c.size));
        EXPECT_FALSE(c.decode(buffer.data(), c.size - 1));
        EXPECT_FALSE(c.decode(buffer.data(), c.size + 1));
        EXPECT_FALSE(c.decode(buffer.data(), 0));
        EXPECT_FALSE(c.decode(nullptr, c.size));
    }
}

// The 260-byte request is a little-endian count at 0 followed by 64 four-byte little-endian
// keycode words starting at 4. Word i sits at 4 + 4i, so word 63 starts at byte 256.
TEST(ControlRecords, KeyRequestReadsCountAndWordsLittleEndian)
{
    std::vector<uint8_t> bytes(260, 0);
    // Count 2, then word 0 = 1e 04 00 00 = 0x41e and word 1 = 1e 00 00 00 = 0x1e.
    const unsigned char head[] = {0x02, 0, 0, 0, 0x1e, 0x04, 0, 0, 0x1e, 0, 0, 0};
    std::memcpy(bytes.data(), head, sizeof(head));
    bytes[256] = 0x7f; // last word, high byte first in memory order is the low byte
    SkinKeycodeControlBuffer keys{};
    ASSERT_TRUE(decodeSkinKeycodeControlBuffer(bytes.data(), bytes.size(), &keys));
    EXPECT_EQ(keys.count, 2);
    EXPECT_EQ(keys.keycodes[0], 0x41e);
    EXPECT_EQ(keys.keycodes[1], 0x01e);
    // Word 63 is decoded even though the count is 2, so the decoder fills every word regardless of
    // the count.
    EXPECT_EQ(keys.keycodes[63], 0x7f);

    std::vector<uint8_t> again(260, 0);
    // The encoder likewise writes all 64 words, so the untouched zero words and the 0x7f in word
    // 63 come back unchanged.
    encodeSkinKeycodeControlBuffer(keys, again.data());
    EXPECT_EQ(again, bytes);
}

} // namespace
