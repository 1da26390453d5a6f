/*
 * Encodes and decodes the fixed-size control records, byte by byte in little-endian order, so the
 * wire layout depends on neither the host's byte order nor struct padding. Each decoder accepts
 * only a buffer of exactly its record's kSize and fills the output field by field. Each encoder
 * writes at the same offsets, so a record round-trips unchanged. WindowControlRecord's accessors
 * read and write the payload by offsets counted from the record's start. They return 0, or do
 * nothing, when an offset falls outside the payload.
 */
#include "ControlRecords.h"

#include <cstring>

namespace {

void putU32(uint8_t *out, uint32_t value)
{
    // Lowest byte first: 0x11223344 is written as 44 33 22 11.
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t getU32(const uint8_t *in)
{
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= static_cast<uint32_t>(in[i]) << (8 * i);
    return value;
}

void putI32(uint8_t *out, int32_t value) { putU32(out, static_cast<uint32_t>(value)); }
// Signed values pass through the unsigned form, so -1 travels as ff ff ff ff and decodes back to
// -1.
int32_t getI32(const uint8_t *in) { return static_cast<int32_t>(getU32(in)); }

void putU64(uint8_t *out, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t getU64(const uint8_t *in)
{
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value |= static_cast<uint64_t>(in[i]) << (8 * i);
    return value;
}

} // namespace

std::string fixedFieldText(const char *field, size_t size)
{
    // Stops at the first NUL or after size bytes, so a field filled to its end without a
    // terminator is still read within its bounds.
    return std::string(field, strnlen(field, size));
}

void encodeFrontControlCommand(const FrontControlCommand &command, uint8_t *out)
{
    // Five int32 fields take bytes 0 to 19, the name starts at 20 and the path at 148. out must
    // hold FrontControlCommand::kSize bytes, which the encoder does not check.
    putI32(out + 0, command.command);
    putI32(out + 4, command.a0);
    putI32(out + 8, command.a1);
    putI32(out + 12, command.a2);
    putI32(out + 16, command.a3);
    memcpy(out + 20, command.name, sizeof(command.name));
    memcpy(out + 148, command.path, sizeof(command.path));
}

bool decodeFrontControlCommand(const uint8_t *data, size_t size, FrontControlCommand *out)
{
    // A buffer that is too short or too long is refused whole and never partly decoded. out is
    // left untouched in that case.
    if (!data || !out || size != FrontControlCommand::kSize)
        return false;
    out->command = getI32(data + 0);
    out->a0 = getI32(data + 4);
    out->a1 = getI32(data + 8);
    out->a2 = getI32(data + 12);
    out->a3 = getI32(data + 16);
    // The text fields are copied as raw bytes, whether or not they hold a terminator;
    // fixedFieldText reads them within bounds.
    memcpy(out->name, data + 20, sizeof(out->name));
    memcpy(out->path, data + 148, sizeof(out->path));
    return true;
}

void encodePropRecord(const PropRecord &record, uint8_t *out)
{
    memcpy(out, record.key, sizeof(record.key));
    // The value starts at byte 32, right after the key's field.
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
    // Offsets count from the record's start, so one below kPayloadOffset would reach command or
    // id. Such reads, and reads past kSize, give 0.
    if (offset < kPayloadOffset || offset + 1 > kSize)
        return 0;
    return *bytesAt(offset);
}

uint32_t WindowControlRecord::u32At(size_t offset) const
{
    // With kSize S, u32At(S - 4) reads the last whole word, while u32At(S - 3) returns 0.
    if (offset < kPayloadOffset || offset + 4 > kSize)
        return 0;
    return getU32(bytesAt(offset));
}

int32_t WindowControlRecord::i32At(size_t offset) const
{
    return static_cast<int32_t>(u32At(offset));
}

int64_t WindowControlRecord::i64At(size_t offset) const
{
    if (offset < kPayloadOffset || offset + 8 > kSize)
        return 0;
    return static_cast<int64_t>(getU64(bytesAt(offset)));
}

std::string WindowControlRecord::startName() const
{
    // The start name runs from offset 24 to the end of the record, so it is bounded by kSize - 24
    // bytes.
    constexpr size_t kNameOffset = 24;
    return fixedFieldText(reinterpret_cast<const char *>(bytesAt(kNameOffset)), kSize - kNameOffset);
}

void WindowControlRecord::setU32At(size_t offset, uint32_t value)
{
    // A write outside the payload is ignored, in line with the readers returning 0.
    if (offset >= kPayloadOffset && offset + 4 <= kSize)
        putU32(payload + (offset - kPayloadOffset), value);
}

void WindowControlRecord::setI64At(size_t offset, int64_t value)
{
    if (offset >= kPayloadOffset && offset + 8 <= kSize)
        putU64(payload + (offset - kPayloadOffset), static_cast<uint64_t>(value));
}

void encodeWindowControlRecord(const WindowControlRecord &record, uint8_t *out)
{
    putU32(out + 0, record.command);
    putU32(out + 4, record.id);
    // command goes at 0 and id at 4, then the whole payload is copied at kPayloadOffset.
    memcpy(out + WindowControlRecord::kPayloadOffset, record.payload, sizeof(record.payload));
}

bool decodeWindowControlRecord(const uint8_t *data, size_t size, WindowControlRecord *out)
{
    if (!data || !out || size != WindowControlRecord::kSize)
        return false;
    out->command = getU32(data + 0);
    out->id = getU32(data + 4);
    memcpy(out->payload, data + WindowControlRecord::kPayloadOffset, sizeof(out->payload));
    return true;
}

VirtualDisplayRecord makeVirtualDisplayRecord(const std::string &name, uint32_t id, int g1, int g2, int g3,
                                              int g4, int g5, int g6, int status)
{
    VirtualDisplayRecord record;
    // Zeroing the whole struct, padding included, leaves the name NUL-padded and makes the encoded
    // bytes deterministic.
    memset(&record, 0, sizeof(record));
    // A name as long as the field or longer is dropped and stays empty, so the field always keeps
    // a terminating NUL.
    if (name.size() < sizeof(record.name))
        memcpy(record.name, name.data(), name.size());
    record.id = id;
    record.g6 = g6;
    record.g1 = g1;
    record.g2 = g2;
    record.g3 = g3;
    record.g4 = g4;
    record.g5 = g5;
    record.status = status;
    return record;
}

void encodeVirtualDisplayRecord(const VirtualDisplayRecord &record, uint8_t *out)
{
    memcpy(out, record.name, sizeof(record.name));
    // The wire order differs from the parameter order: g6 at 132 comes before g1 through g5 at 136
    // to 152, and status ends the record at 156.
    putU32(out + 128, record.id);
    putI32(out + 132, record.g6);
    putI32(out + 136, record.g1);
    putI32(out + 140, record.g2);
    putI32(out + 144, record.g3);
    putI32(out + 148, record.g4);
    putI32(out + 152, record.g5);
    putI32(out + 156, record.status);
}

bool decodeVirtualDisplayRecord(const uint8_t *data, size_t size, VirtualDisplayRecord *out)
{
    if (!data || !out || size != VirtualDisplayRecord::kSize)
        return false;
    memcpy(out->name, data, sizeof(out->name));
    out->id = getU32(data + 128);
    out->g6 = getI32(data + 132);
    out->g1 = getI32(data + 136);
    out->g2 = getI32(data + 140);
    out->g3 = getI32(data + 144);
    out->g4 = getI32(data + 148);
    out->g5 = getI32(data + 152);
    out->status = getI32(data + 156);
    return true;
}
