#include "vexa/input/EventData.h"

#include <mutex>

namespace vexa {
namespace input {

void registerEventDataMetaTypes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        qRegisterMetaType<EventData>("EventData");
        qRegisterMetaType<QList<EventData>>("QList<EventData>");
    });
}

} // namespace input
} // namespace vexa
