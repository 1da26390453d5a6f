/*
 * Registers the event types with Qt once and turns a list of events into one encoded batch through
 * the wire records.
 */
#include "vexa/input/EventData.h"

#include "wire/InputRecords.h"

#include <mutex>

namespace vexa::appstream {
namespace input {

void registerEventDataMetaTypes()
{
    static std::once_flag once;
    // call_once makes repeated or concurrent calls register the names only once.
    std::call_once(once, [] {
        qRegisterMetaType<EventData>("EventData");
        qRegisterMetaType<QList<EventData>>("QList<EventData>");
    });
}

std::vector<char> encodeInputEvents(const QList<EventData> &events)
{
    std::vector<wire::InputEventRecord> records;
    records.reserve(static_cast<size_t>(events.size()));
    for (const EventData &event : events)
        records.push_back({event.sec, event.usec, event.type, event.code, event.value});
    return wire::encodeInputEventBatch(records);
}

} // namespace input
} // namespace vexa::appstream
