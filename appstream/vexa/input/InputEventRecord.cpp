/*
 * Writes and reads the 24-byte input event record at fixed offsets, field by field in
 * little-endian order. Batches are encoded into one buffer sized for the whole list.
 */
#include "vexa/input/InputEventRecord.h"

#include "vexa/input/LittleEndian.h"

#include <cstddef>

namespace vexa {
namespace input {

namespace {
// Offsets of the fields in the 24 bytes.
constexpr std::size_t kSecOffset = 0;
constexpr std::size_t kUsecOffset = 8;
constexpr std::size_t kTypeOffset = 16;
constexpr std::size_t kCodeOffset = 18;
// The value ends at byte 24, the record's size: 8 + 8 + 2 + 2 + 4.
constexpr std::size_t kValueOffset = 20;
} // namespace

// out must have room for 24 bytes, because nothing here checks it.
void encodeInputEventRecord(const InputEventRecord &record, char *out)
{
    putLittleEndian<qint64>(out + kSecOffset, record.sec);
    putLittleEndian<qint64>(out + kUsecOffset, record.usec);
    putLittleEndian<quint16>(out + kTypeOffset, record.type);
    putLittleEndian<quint16>(out + kCodeOffset, record.code);
    putLittleEndian<qint32>(out + kValueOffset, record.value);
}

bool decodeInputEventRecord(const char *data, std::size_t size, InputEventRecord *out)
{
    // On refusal, *out is left untouched.
    if (data == nullptr || out == nullptr || size != InputEventRecord::kSize)
        return false;
    out->sec = getLittleEndian<qint64>(data + kSecOffset);
    out->usec = getLittleEndian<qint64>(data + kUsecOffset);
    out->type = getLittleEndian<quint16>(data + kTypeOffset);
    out->code = getLittleEndian<quint16>(data + kCodeOffset);
    out->value = getLittleEndian<qint32>(data + kValueOffset);
    return true;
}

std::vector<char> encodeInputEvents(const QList<EventData> &events)
{
    // The buffer is sized once for the whole batch: three events take 72 bytes, and the second
    // starts at offset 24. An empty list gives an empty buffer.
    std::vector<char> buffer(InputEventRecord::kSize * static_cast<std::size_t>(events.size()));
    char *out = buffer.data();
    for (const EventData &event : events) {
        encodeInputEventRecord(InputEventRecord{event.sec, event.usec, event.type, event.code, event.value}, out);
        out += InputEventRecord::kSize;
    }
    return buffer;
}

} // namespace input
} // namespace vexa
