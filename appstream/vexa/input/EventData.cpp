#include "vexa/input/EventData.h"

#include "wire/InputRecords.h"

#include <mutex>

namespace vexa::appstream {
namespace input {

void registerEventDataMetaTypes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        qRegisterMetaType<EventData>("EventData");
        qRegisterMetaType<QList<EventData>>("QList<EventData>");
    });
}

// Each record is encoded straight into the batch: this runs for every batch
// of input, so no list of records is built on the way.
std::vector<char> encodeInputEvents(const QList<EventData> &events)
{
    std::vector<char> batch(wire::InputEventRecord::kSize * static_cast<size_t>(events.size()));
    char *out = batch.data();
    for (const EventData &event : events) {
        wire::encodeInputEventRecord({event.sec, event.usec, event.type, event.code, event.value}, out);
        out += wire::InputEventRecord::kSize;
    }
    return batch;
}

} // namespace input
} // namespace vexa::appstream
