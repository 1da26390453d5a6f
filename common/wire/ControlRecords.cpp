/*
 * Moves each control record between its struct and bytes field by field at fixed offsets: integers
 * go through the little-endian helpers, and text fields are copied as raw bytes.
 * WindowControlRecord keeps its payload as raw bytes, reached through offset accessors. An
 * out-of-range offset reads as 0, and a write to one does nothing, so the record's encoder and
 * decoder copy the payload as it is. makeVirtualDisplayRecord builds a zeroed record, ready for
 * the encoder.
 */
#include "wire/ControlRecords.h"

#include <cstring>

namespace vexa {
namespace wire {

void encodeFrontControlCommand(const FrontControlCommand &command, uint8_t *out)
{
    putLittleEndian<int32_t>(out + 0, command.command);
    putLittleEndian<int32_t>(out + 4, command.a0);
    putLittleEndian<int32_t>(out + 8, command.a1);
    putLittleEndian<int32_t>(out + 12, command.a2);
    putLittleEndian<int32_t>(out + 16, command.a3);
    // name fills bytes 20 to 147 and path fills 148 to 275, the record's last byte. Both are
    // copied whole, whether or not they hold a terminator.
    memcpy(out + 20, command.name, sizeof(command.name));
    memcpy(out + 148, command.path, sizeof(command.path));
}

bool decodeFrontControlCommand(const uint8_t *data, size_t size, FrontControlCommand *out)
{
    if (!data || !out || size != FrontControlCommand::kSize)
        return false;
    out->command = getLittleEndian<int32_t>(data + 0);
    out->a0 = getLittleEndian<int32_t>(data + 4);
    out->a1 = getLittleEndian<int32_t>(data + 8);
    out->a2 = getLittleEndian<int32_t>(data + 12);
    out->a3 = getLittleEndian<int32_t>(data + 16);
    memcpy(out->name, data + 20, sizeof(out->name));
    memcpy(out->path, data + 148, sizeof(out->path));
    return true;
}

void encodePropRecord(const PropRecord &record, uint8_t *out)
{
    memcpy(out, record.key, sizeof(record.key));
    // key takes bytes 0 to 31 and value takes 32 to 123.
    memcpy(out + 32, record.value, sizeof(record.value));
}

bool decodePropRecord(const uint8_t *data, size_t size, PropRecord *out)
{
    if (!data || !out || size != PropRecord::kSize)
        return false;
    memcpy(out->key, data, sizeof(out->key));
    memcpy(out->value, data + 32, sizeof(out->value));
    return true;
}

uint8_t WindowControlRecord::u8At(size_t offset) const
{
    // Offsets below 8 name command or id, which are not in payload, and bytesAt would point before
    // the payload's start. The end test lets offset 279 be read but not 280.
    if (offset < kPayloadOffset || offset + 1 > kSize)
        return 0;
    return *bytesAt(offset);
}

uint32_t WindowControlRecord::u32At(size_t offset) const
{
    if (offset < kPayloadOffset || offset + 4 > kSize)
        return 0;
    return getLittleEndian<uint32_t>(bytesAt(offset));
}

int32_t WindowControlRecord::i32At(size_t offset) const
{
    // These are the same bits as u32At, read as signed, so an out-of-range field is 0 here as
    // well.
    return static_cast<int32_t>(u32At(offset));
}

int64_t WindowControlRecord::i64At(size_t offset) const
{
    if (offset < kPayloadOffset || offset + 8 > kSize)
        return 0;
    return getLittleEndian<int64_t>(bytesAt(offset));
}

std::string WindowControlRecord::startName() const
{
    constexpr size_t kNameOffset = 24;
    // The name runs from offset 24 to the record's end: 280 - 24 = 256 bytes.
    return fixedFieldText(reinterpret_cast<const char *>(bytesAt(kNameOffset)), kSize - kNameOffset);
}

void WindowControlRecord::setU32At(size_t offset, uint32_t value)
{
    // An out-of-range offset writes nothing. Offset 276 is the last one a 32-bit field fits at.
    if (offset >= kPayloadOffset && offset + 4 <= kSize)
        putLittleEndian<uint32_t>(payload + (offset - kPayloadOffset), value);
}

void WindowControlRecord::setI64At(size_t offset, int64_t value)
{
    if (offset >= kPayloadOffset && offset + 8 <= kSize)
        putLittleEndian<int64_t>(payload + (offset - kPayloadOffset), value);
}

void encodeWindowControlRecord(const WindowControlRecord &record, uint8_t *out)
{
    putLittleEndian<uint32_t>(out + 0, record.command);
    putLittleEndian<uint32_t>(out + 4, record.id);
    // The payload goes out byte for byte, so fields written with setU32At and setI64At keep their
    // little-endian order.
    memcpy(out + WindowControlRecord::kPayloadOffset, record.payload, sizeof(record.payload));
}

bool decodeWindowControlRecord(const uint8_t *data, size_t size, WindowControlRecord *out)
{
    if (!data || !out || size != WindowControlRecord::kSize)
        return false;
    out->command = getLittleEndian<uint32_t>(data + 0);
    out->id = getLittleEndian<uint32_t>(data + 4);
    memcpy(out->payload, data + WindowControlRecord::kPayloadOffset, sizeof(out->payload));
    return true;
}

VirtualDisplayRecord makeVirtualDisplayRecord(const std::string &name, uint32_t id, const DisplayGeometry &geometry,
                                              int status)
{
    VirtualDisplayRecord record;
    // Zeroing first leaves every unused name byte zero. A name of 127 bytes or fewer therefore
    // ends in a terminator, and a longer one leaves the whole field zero.
    memset(&record, 0, sizeof(record));
    if (name.size() < sizeof(record.name))
        memcpy(record.name, name.data(), name.size());
    record.id = id;
    record.g6 = geometry.g6;
    record.g1 = geometry.g1;
    record.g2 = geometry.g2;
    record.g3 = geometry.g3;
    record.g4 = geometry.g4;
    record.g5 = geometry.g5;
    record.status = status;
    return record;
}

void encodeVirtualDisplayRecord(const VirtualDisplayRecord &record, uint8_t *out)
{
    // Layout: name at 0 to 127 and id at 128, then g6 at 132 ahead of g1 to g5 at 136 to 152, and
    // status at 156, 160 bytes in all.
    memcpy(out, record.name, sizeof(record.name));
    putLittleEndian<uint32_t>(out + 128, record.id);
    putLittleEndian<int32_t>(out + 132, record.g6);
    putLittleEndian<int32_t>(out + 136, record.g1);
    putLittleEndian<int32_t>(out + 140, record.g2);
    putLittleEndian<int32_t>(out + 144, record.g3);
    putLittleEndian<int32_t>(out + 148, record.g4);
    putLittleEndian<int32_t>(out + 152, record.g5);
    putLittleEndian<int32_t>(out + 156, record.status);
}

bool decodeVirtualDisplayRecord(const uint8_t *data, size_t size, VirtualDisplayRecord *out)
{
    if (!data || !out || size != VirtualDisplayRecord::kSize)
        return false;
    memcpy(out->name, data, sizeof(out->name));
    out->id = getLittleEndian<uint32_t>(data + 128);
    out->g6 = getLittleEndian<int32_t>(data + 132);
    out->g1 = getLittleEndian<int32_t>(data + 136);
    out->g2 = getLittleEndian<int32_t>(data + 140);
    out->g3 = getLittleEndian<int32_t>(data + 144);
    out->g4 = getLittleEndian<int32_t>(data + 148);
    out->g5 = getLittleEndian<int32_t>(data + 152);
    out->status = getLittleEndian<int32_t>(data + 156);
    return true;
}

void encodeSkinKeycodeControlBuffer(const SkinKeycodeControlBuffer &buffer, uint8_t *out)
{
    putLittleEndian<int32_t>(out, buffer.count);
    // All 64 slots are written whatever count says. The last, i = 63, lands at 4 + 252 = 256 and
    // ends at byte 260.
    for (int i = 0; i < SkinKeycodeControlBuffer::kMaxKeycodes; ++i)
        putLittleEndian<int32_t>(out + 4 + 4 * i, buffer.keycodes[i]);
}

bool decodeSkinKeycodeControlBuffer(const uint8_t *data, size_t size, SkinKeycodeControlBuffer *out)
{
    if (!data || !out || size != SkinKeycodeControlBuffer::kWireSize)
        return false;
    // count is stored as sent, and all 64 slots are read whatever its value.
    out->count = getLittleEndian<int32_t>(data);
    for (int i = 0; i < SkinKeycodeControlBuffer::kMaxKeycodes; ++i)
        out->keycodes[i] = getLittleEndian<int32_t>(data + 4 + 4 * i);
    return true;
}

} // namespace wire
} // namespace vexa
