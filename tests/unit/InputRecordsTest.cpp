// The event batches built from desktop input, and the bytes they leave as.

#include "SyslogCapture.h"
#include "vexa/input/InputEventSynthesis.h"

#include "wire/InputRecords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace vexa::appstream;

using vexa::appstream::input::EventBatch;
using vexa::wire::InputEventRecord;

namespace {

TEST(InputEventRecordTest, BatchIsRecordsBackToBackInListOrder)
{
    // Three events encode to three fixed-size records, each decoded from its own 24-byte offset,
    // so record i must carry event i's fields unchanged and in list order.
    const QList<EventData> batch = {{1, 30, 1, 5, 6}, {0, 0, 0, 5, 7}, {1, 30, 0, 8, 9}};
    const std::vector<char> bytes = vexa::appstream::input::encodeInputEvents(batch);
    ASSERT_EQ(bytes.size(), 3 * InputEventRecord::kSize);
    for (int i = 0; i < batch.size(); ++i) {
        InputEventRecord record{};
        ASSERT_TRUE(vexa::wire::decodeInputEventRecord(bytes.data() + i * 24, 24, &record));
        EXPECT_EQ(record.type, batch[i].type);
        EXPECT_EQ(record.code, batch[i].code);
        EXPECT_EQ(record.value, batch[i].value);
        EXPECT_EQ(record.sec, batch[i].sec);
        EXPECT_EQ(record.usec, batch[i].usec);
    }
    // An empty list encodes to no bytes at all.
    EXPECT_TRUE(vexa::appstream::input::encodeInputEvents({}).empty());
}

// Only type, code and value; the time stamp is checked separately against the batch's first event.
struct Expected
{
    int type;
    int code;
    int value;
};

// The expected batch for one mouse type; isTouch is the flag the batch must report for that type.
struct TouchCase
{
    const char *name;
    int mouseType;
    std::vector<Expected> events; // a tracking id of -2 stands for "the next id"
    bool isTouch;
};

TEST(TouchSynthesisTest, BatchesByMouseType)
{
    // The slot must come back as the first event's value in every touch case, and x and y must
    // reappear unchanged in the coordinate events.
    const int x = 100, y = 200, slot = 3;
    // Touch up ends its events with a tracking id of -1 and a second report. Mouse types 5 to 8
    // first emit x, y and a report, and only then the button or wheel event with its own report.
    const std::vector<TouchCase> cases = {
        {"touch down", 1, {{3, 47, slot}, {3, 57, -2}, {3, 48, 180}, {3, 58, 80}, {3, 53, x}, {3, 54, y}, {0, 0, 0}}, true},
        {"touch up", 2, {{3, 47, slot}, {3, 58, 0}, {3, 53, x}, {3, 54, y}, {0, 0, 0}, {3, 57, -1}, {0, 0, 0}}, true},
        {"touch move", 9, {{3, 47, slot}, {3, 58, 80}, {3, 53, x}, {3, 54, y}, {0, 0, 0}}, true},
        {"right press", 5, {{3, 0, x}, {3, 1, y}, {0, 0, 0}, {1, 273, 1}, {0, 0, 0}}, false},
        {"right release", 6, {{3, 0, x}, {3, 1, y}, {0, 0, 0}, {1, 273, 0}, {0, 0, 0}}, false},
        {"wheel up", 7, {{3, 0, x}, {3, 1, y}, {0, 0, 0}, {2, 8, 1}, {0, 0, 0}}, false},
        {"wheel down", 8, {{3, 0, x}, {3, 1, y}, {0, 0, 0}, {2, 8, -1}, {0, 0, 0}}, false},
    };
    for (const TouchCase &c : cases) {
        // The id a touch down takes is the one after the previous down's.
        const std::optional<EventBatch> probe = vexa::appstream::input::buildTouchEvents(1, 0, 0, 0);
        ASSERT_TRUE(probe);
        // The probe touch down uses up an id, so this case's down gets the probe's id plus one,
        // wrapping from 65535 to 1. For example, a probe id of 7 makes the case expect 8, and a
        // probe id of 65535 makes it expect 1. The probe runs again for each case because downs in
        // earlier cases have used ids too.
        const int nextId = probe->events[1].value == 65535 ? 1 : probe->events[1].value + 1;

        const std::optional<EventBatch> batch = vexa::appstream::input::buildTouchEvents(c.mouseType, x, y, slot);
        ASSERT_TRUE(batch) << c.name;
        EXPECT_EQ(batch->isTouch, c.isTouch) << c.name;
        // Every mouse type checked here yields eventType 4, whether or not it is a touch.
        EXPECT_EQ(batch->eventType, 4) << c.name;
        ASSERT_EQ(batch->events.size(), int(c.events.size())) << c.name;
        for (size_t i = 0; i < c.events.size(); ++i) {
            const EventData &e = batch->events[int(i)];
            EXPECT_EQ(e.type, c.events[i].type) << c.name << " #" << i;
            EXPECT_EQ(e.code, c.events[i].code) << c.name << " #" << i;
            // Only the table's -2 is replaced by the predicted id; every other value, including -1
            // and 0, must match literally.
            EXPECT_EQ(e.value, c.events[i].value == -2 ? nextId : c.events[i].value) << c.name << " #" << i;
            // One stamp for the whole batch.
            EXPECT_EQ(e.sec, batch->events[0].sec) << c.name;
            EXPECT_EQ(e.usec, batch->events[0].usec) << c.name;
            // usec stays within one second: 0 to 999999.
            EXPECT_GE(e.usec, 0);
            EXPECT_LT(e.usec, 1000000);
        }
    }
}

TEST(TouchSynthesisTest, TypesWithoutEventsGiveNothingAndTakeNoId)
{
    // The probe uses up one id. The six types without events must use none, so the next down is
    // exactly one id further, with 65535 wrapping to 1.
    const int before = vexa::appstream::input::buildTouchEvents(1, 0, 0, 0)->events[1].value;
    for (int type : {-1, 0, 3, 4, 10, 1000})
        EXPECT_FALSE(vexa::appstream::input::buildTouchEvents(type, 1, 2, 0)) << type;
    const int after = vexa::appstream::input::buildTouchEvents(1, 0, 0, 0)->events[1].value;
    EXPECT_EQ(after, before == 65535 ? 1 : before + 1);
}

// Each down uses one id. The loop walks the counter up to 65535 from wherever earlier tests left
// it, capped at 70000 steps so that a counter that never reaches 65535 fails the assertion below
// instead of spinning. After 65535 the next downs get 1 and then 2, so 0 is never handed out.
TEST(TouchSynthesisTest, TrackingIdsRunFrom1To65535ThenWrap)
{
    int id = vexa::appstream::input::buildTouchEvents(1, 0, 0, 0)->events[1].value;
    int steps = 0;
    while (id != 65535 && steps++ < 70000) {
        const int next = vexa::appstream::input::buildTouchEvents(1, 0, 0, 0)->events[1].value;
        ASSERT_EQ(next, id + 1);
        ASSERT_GE(next, 1);
        id = next;
    }
    ASSERT_EQ(id, 65535);
    EXPECT_EQ(vexa::appstream::input::buildTouchEvents(1, 0, 0, 0)->events[1].value, 1);
    EXPECT_EQ(vexa::appstream::input::buildTouchEvents(1, 0, 0, 0)->events[1].value, 2);
}

// Sets count independently of how many words are given, so a test can make count larger or smaller
// than the words filled. Words are written from index 0, so callers pass at most kMaxKeycodes of
// them.
SkinKeycodeControlBuffer keyBuffer(int count, std::initializer_list<qint32> words)
{
    SkinKeycodeControlBuffer buffer{};
    buffer.count = count;
    int i = 0;
    for (qint32 w : words)
        buffer.keycodes[i++] = w;
    return buffer;
}

struct KeyCase
{
    const char *name;
    SkinKeycodeControlBuffer buffer;
    std::vector<Expected> events;
};

TEST(KeySynthesisTest, OneKeyEventAndReportPerWord)
{
    // Each word holds the key code in its low bits and the press state in the 0x400 bit: 0x41e
    // gives code 30 pressed and 0x01e gives code 30 released. Every key event is followed by a
    // 0,0,0 report. 0x7ff gives code 1023 pressed, higher bits such as those in 0xfffffc1e change
    // nothing, and a count of 0 yields no events even when words are present.
    const std::vector<KeyCase> cases = {
        {"press and release", keyBuffer(2, {0x41e, 0x01e}), {{1, 30, 1}, {0, 0, 0}, {1, 30, 0}, {0, 0, 0}}},
        {"bits above the state are ignored", keyBuffer(2, {int(0xfffffc1e), int(0xfffff81e)}),
         {{1, 30, 1}, {0, 0, 0}, {1, 30, 0}, {0, 0, 0}}},
        {"largest code", keyBuffer(1, {0x7ff}), {{1, 1023, 1}, {0, 0, 0}}},
        {"words past the count are not read", keyBuffer(1, {0x41e, 0x41f}), {{1, 30, 1}, {0, 0, 0}}},
        {"no words", keyBuffer(0, {0x41e}), {}},
    };
    for (const KeyCase &c : cases) {
        const QList<EventData> events = vexa::appstream::input::buildKeyEvents(c.buffer);
        ASSERT_EQ(events.size(), int(c.events.size())) << c.name;
        for (size_t i = 0; i < c.events.size(); ++i) {
            EXPECT_EQ(events[int(i)].type, c.events[i].type) << c.name << " #" << i;
            EXPECT_EQ(events[int(i)].code, c.events[i].code) << c.name << " #" << i;
            EXPECT_EQ(events[int(i)].value, c.events[i].value) << c.name << " #" << i;
        }
    }
}

TEST(KeySynthesisTest, CountOutsideTheBufferIsClampedAndLogged)
{
    // Word i is a press of code i, so event 2*i is word i's key event and its code shows which
    // word was read.
    SkinKeycodeControlBuffer all{};
    for (int i = 0; i < SkinKeycodeControlBuffer::kMaxKeycodes; ++i)
        all.keycodes[i] = 0x400 | i;

    // A count of 65 or INT_MAX clamps to the full buffer, giving 128 events, two per word. A count
    // of -1 or INT_MIN clamps to no words. Each case must log exactly one error line.
    struct Case
    {
        qint32 count;
        int events;
    } cases[] = {{65, 128}, {0x7fffffff, 128}, {-1, 0}, {int(0x80000000), 0}};
    for (const Case &c : cases) {
        SyslogCapture log(LOG_ERR);
        all.count = c.count;
        const QList<EventData> events = vexa::appstream::input::buildKeyEvents(all);
        EXPECT_EQ(events.size(), c.events) << c.count;
        if (!events.isEmpty()) {
            // Event 126 is the last word's key event; code 63 shows the clamp read up to the final
            // word and no further.
            EXPECT_EQ(events[126].code, 63);
        }
        const std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << c.count;
        EXPECT_NE(lines[0].find("out of range"), std::string::npos) << lines[0];
    }
}

} // namespace
