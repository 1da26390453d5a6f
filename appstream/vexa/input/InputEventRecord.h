#pragma once

#include "vexa/input/EventData.h"

#include <QList>
#include <QtGlobal>

#include <cstddef>
#include <vector>

namespace vexa {
namespace input {

// The kernel's 64-bit `struct input_event` as the container reads it from a
// device socket: seconds, microseconds, type, code, value, little-endian.
struct InputEventRecord
{
    static constexpr std::size_t kSize = 24;

    qint64 sec;
    qint64 usec;
    quint16 type;
    quint16 code;
    qint32 value;
};
static_assert(sizeof(InputEventRecord) == InputEventRecord::kSize, "input_event is 24 bytes");

void encodeInputEventRecord(const InputEventRecord &record, char *out);
// Exactly one record's bytes; any other size is refused.
bool decodeInputEventRecord(const char *data, std::size_t size, InputEventRecord *out);

// The records of a whole batch, in list order, back to back, so that the
// batch leaves in one write and a reader never sees half of it.
std::vector<char> encodeInputEvents(const QList<EventData> &events);

} // namespace input
} // namespace vexa
