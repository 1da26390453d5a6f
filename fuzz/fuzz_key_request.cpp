// The key request buffer from the window-control socket, as far as the input
// side reads it: decoded, turned into key events and encoded for a device.

#include "SysLog.h"
#include "vexa/input/EventData.h"
#include "vexa/input/InputEventSynthesis.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace vexa::appstream;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // A key request with a count out of range is logged: not into the log.
    vexa::SysLog::setSink([](int, const std::string &) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    SkinKeycodeControlBuffer buffer{};
    if (!vexa::wire::decodeSkinKeycodeControlBuffer(data, size, &buffer))
        return 0;
    const QList<EventData> events = vexa::appstream::input::buildKeyEvents(buffer);
    if (events.size() > 2 * SkinKeycodeControlBuffer::kMaxKeycodes || events.size() % 2 != 0)
        std::abort();
    for (const EventData &event : events)
        if (event.code > 0x3ff || event.value < 0 || event.value > 1)
            std::abort();
    if (vexa::appstream::input::encodeInputEvents(events).size() != 24u * static_cast<size_t>(events.size()))
        std::abort();
    return 0;
}
