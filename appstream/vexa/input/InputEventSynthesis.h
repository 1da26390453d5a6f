#pragma once

#include "vexa/input/EventData.h"

#include <QList>

#include <optional>

namespace vexa::appstream {
namespace input {

// Event type numbers of the device that must receive a batch.
constexpr int kPointerEventType = 4; // touch screen or mouse, by isTouch
constexpr int kKeyboardEventType = 6;

// One batch as the hub hands it to the platform.
struct EventBatch
{
    QList<EventData> events;
    bool isTouch;
    int eventType;
};

// The events of one touch or mouse request from a desktop window, all with
// one CLOCK_MONOTONIC stamp; nothing for a mouse_type that means no event.
// Touch downs take the next tracking id (1 to 65535, then 1 again).
std::optional<EventBatch> buildTouchEvents(int mouse_type, int x, int y, int m_slot);

// Per word of the request, one key event and a report, each stamped when it
// is made; no words, no events. A count outside 0..64 is clamped to the 64
// words there are.
QList<EventData> buildKeyEvents(const SkinKeycodeControlBuffer &keycodeData);

} // namespace input
} // namespace vexa::appstream
