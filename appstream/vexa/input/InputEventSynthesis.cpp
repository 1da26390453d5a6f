/*
 * Turns desktop-window input requests into Linux evdev event records for the container's devices.
 * Touch and mouse requests go through touchBatch, which stamps a whole batch with one monotonic
 * time and picks the multitouch or the mouse protocol by mouse_type; buildTouchEvents then wraps
 * the shared tracking-id counter. Key requests unpack each word of a SkinKeycodeControlBuffer into
 * a key event followed by a report. The atomic tracking-id counter is the only state, and the
 * whole process shares it.
 */
#include "vexa/input/InputEventSynthesis.h"

#include "SysLog.h"

#include <linux/input-event-codes.h>
#include <time.h>

#include <algorithm>
#include <atomic>

namespace vexa::appstream {
namespace input {

namespace {

// Touch downs share one sequence of tracking ids for the whole process; the
// container tells fingers apart by it.
std::atomic<int> g_trackingId{1};
// buildTouchEvents resets the counter to 1 once it reaches this value, 65536, the first value past
// the 65535 tracking-id maximum that the touch screen declares.
constexpr int kTrackingIdLimit = 0x10000;

// The mouse_type request codes that touchBatch handles; any other value gives no batch.
constexpr int kTouchDown = 1;
constexpr int kTouchUp = 2;
constexpr int kRightDown = 5;
constexpr int kRightUp = 6;
constexpr int kWheelUp = 7;
constexpr int kWheelDown = 8;
constexpr int kTouchMove = 9;

// Seconds and microseconds, the same split an evdev timeval uses.
struct Stamp
{
    qint64 sec;
    qint64 usec;
};

Stamp monotonicNow()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Nanoseconds become microseconds by truncation: 1,999,999 ns gives 1999 us.
    return Stamp{static_cast<qint64>(ts.tv_sec), static_cast<qint64>(ts.tv_nsec / 1000)};
}

// Narrows type and code to 16 bits and value to 32 bits, as EventData holds them.
EventData event(int type, int code, int value, const Stamp &stamp)
{
    return EventData{static_cast<quint16>(type), static_cast<quint16>(code), static_cast<qint32>(value), stamp.sec,
                     stamp.usec};
}

// The report that closes a frame; the receiver takes the events before it as one change.
EventData syn(const Stamp &stamp)
{
    return event(EV_SYN, SYN_REPORT, 0, stamp);
}

// Every event of a batch carries the same stamp, read once at the top.
std::optional<EventBatch> touchBatch(int mouse_type, int x, int y, int m_slot)
{
    const Stamp now = monotonicNow();
    QList<EventData> events;
    switch (mouse_type) {
    case kTouchDown:
        // A down selects the slot, gives it a fresh tracking id, and sets a fixed contact size of
        // 180 and pressure of 80, inside the touch screen's declared ranges 0..255 and 0..100,
        // before the position.
        events << event(EV_ABS, ABS_MT_SLOT, m_slot, now)
               << event(EV_ABS, ABS_MT_TRACKING_ID, g_trackingId.fetch_add(1), now)
               << event(EV_ABS, ABS_MT_TOUCH_MAJOR, 180, now) << event(EV_ABS, ABS_MT_PRESSURE, 80, now)
               << event(EV_ABS, ABS_MT_POSITION_X, x, now) << event(EV_ABS, ABS_MT_POSITION_Y, y, now) << syn(now);
        return EventBatch{events, true, kPointerEventType};
    case kTouchUp:
        // A lift first reports the last position with zero pressure, then ends the contact in a
        // second frame with tracking id -1, which frees the slot.
        events << event(EV_ABS, ABS_MT_SLOT, m_slot, now) << event(EV_ABS, ABS_MT_PRESSURE, 0, now)
               << event(EV_ABS, ABS_MT_POSITION_X, x, now) << event(EV_ABS, ABS_MT_POSITION_Y, y, now) << syn(now)
               << event(EV_ABS, ABS_MT_TRACKING_ID, -1, now) << syn(now);
        return EventBatch{events, true, kPointerEventType};
    case kTouchMove:
        // A move keeps the slot's tracking id and repeats pressure 80 with the new position.
        events << event(EV_ABS, ABS_MT_SLOT, m_slot, now) << event(EV_ABS, ABS_MT_PRESSURE, 80, now)
               << event(EV_ABS, ABS_MT_POSITION_X, x, now) << event(EV_ABS, ABS_MT_POSITION_Y, y, now) << syn(now);
        return EventBatch{events, true, kPointerEventType};
    case kRightDown:
    case kRightUp:
    case kWheelUp:
    case kWheelDown: {
        // The absolute pointer position goes in its own frame first, so the button or wheel frame
        // that follows acts at the new position.
        events << event(EV_ABS, ABS_X, x, now) << event(EV_ABS, ABS_Y, y, now) << syn(now);
        if (mouse_type == kRightDown || mouse_type == kRightUp)
            events << event(EV_KEY, BTN_RIGHT, mouse_type == kRightDown ? 1 : 0, now);
        else
            events << event(EV_REL, REL_WHEEL, mouse_type == kWheelUp ? 1 : -1, now);
        events << syn(now);
        // isTouch false sends the batch to the mouse device rather than the touch screen.
        return EventBatch{events, false, kPointerEventType};
    }
    default:
        // Codes not listed, such as 3 or 4, give no batch.
        return std::nullopt;
    }
}

} // namespace

std::optional<EventBatch> buildTouchEvents(int mouse_type, int x, int y, int m_slot)
{
    // The counter is checked after the batch is built: a down that drew 65535 leaves the counter
    // at 65536, this resets it to 1, and the next down gets 1.
    std::optional<EventBatch> batch = touchBatch(mouse_type, x, y, m_slot);
    // Only the value just past the last valid id wraps; a concurrent caller
    // that already wrapped it leaves nothing to do.
    int limit = kTrackingIdLimit;
    g_trackingId.compare_exchange_strong(limit, 1);
    return batch;
}

QList<EventData> buildKeyEvents(const SkinKeycodeControlBuffer &keycodeData)
{
    // The count comes from the container's side of the window-control socket;
    // the buffer never holds more than its 64 words.
    const int count = std::clamp<int>(keycodeData.count, 0, SkinKeycodeControlBuffer::kMaxKeycodes);
    // The log keeps the value as sent next to the clamped one, e.g. 70 sent, 64 used, or -3 sent,
    // 0 used.
    if (count != keycodeData.count)
        vexa::SysLog::log(LOG_ERR, "InteractCommunicator: Key request count %d out of range, %d keys used.", keycodeData.count,
                          count);

    QList<EventData> events;
    // Each word gets its own frame, so a press and a release in one request reach the receiver as
    // separate reports, in order.
    for (int i = 0; i < count; ++i) {
        const quint32 word = static_cast<quint32>(keycodeData.keycodes[i]);
        // Bits above 10 are ignored. Example: word 0x41E has code 0x1E (30, KEY_A) and bit 10 set,
        // so it presses KEY_A.
        events << event(EV_KEY, static_cast<int>(word & 0x3ff), static_cast<int>((word >> 10) & 1), monotonicNow());
        // The clock is read again for each record, so a key event and its report may carry
        // slightly different stamps.
        events << syn(monotonicNow());
    }
    return events;
}

} // namespace input
} // namespace vexa::appstream
