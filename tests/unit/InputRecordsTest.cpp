// The bytes the container reads from the input-device sockets, and the event
// batches built from desktop input.

#include "SyslogCapture.h"
#include "vexa/input/DeviceDescription.h"
#include "vexa/input/InputEventRecord.h"
#include "vexa/input/InputEventSynthesis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using vexa::input::DeviceDescription;
using vexa::input::EventBatch;
using vexa::input::InputEventRecord;

namespace {

std::string hex(const std::vector<char> &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        out += digits[(static_cast<unsigned char>(c) >> 4) & 0xf];
        out += digits[static_cast<unsigned char>(c) & 0xf];
    }
    return out;
}

struct RecordCase
{
    const char *name;
    EventData event;
    const char *bytes; // 24 bytes as hex
};

TEST(InputEventRecordTest, EncodesLittleEndianKernelLayout)
{
    const RecordCase cases[] = {
        {"report", {0, 0, 0, 0, 0}, "000000000000000000000000000000000000000000000000"},
        {"touch x", {3, 53, 539, 0x0102030405060708LL, 999999},
         "08070605040302013f420f0000000000030035001b020000"},
        {"tracking id -1", {3, 57, -1, 1, 2}, "01000000000000000200000000000000030039 00ffffffff"},
        {"wheel down", {2, 8, -1, -1, 0}, "ffffffffffffffff000000000000000002000800ffffffff"},
    };
    for (const RecordCase &c : cases) {
        std::string expected = c.bytes;
        expected.erase(std::remove(expected.begin(), expected.end(), ' '), expected.end());
        EXPECT_EQ(hex(vexa::input::encodeInputEvents({c.event})), expected) << c.name;
    }
}

TEST(InputEventRecordTest, BatchIsRecordsBackToBackInListOrder)
{
    const QList<EventData> batch = {{1, 30, 1, 5, 6}, {0, 0, 0, 5, 7}, {1, 30, 0, 8, 9}};
    const std::vector<char> bytes = vexa::input::encodeInputEvents(batch);
    ASSERT_EQ(bytes.size(), 3 * InputEventRecord::kSize);
    for (int i = 0; i < batch.size(); ++i) {
        InputEventRecord record{};
        ASSERT_TRUE(vexa::input::decodeInputEventRecord(bytes.data() + i * 24, 24, &record));
        EXPECT_EQ(record.type, batch[i].type);
        EXPECT_EQ(record.code, batch[i].code);
        EXPECT_EQ(record.value, batch[i].value);
        EXPECT_EQ(record.sec, batch[i].sec);
        EXPECT_EQ(record.usec, batch[i].usec);
    }
    EXPECT_TRUE(vexa::input::encodeInputEvents({}).empty());
}

TEST(WireSizeTest, DecodersRefuseAnyOtherSize)
{
    const std::vector<char> zeros(1024, 0);
    InputEventRecord record{};
    DeviceDescription description;
    for (size_t size : {size_t(0), size_t(23), size_t(25)})
        EXPECT_FALSE(vexa::input::decodeInputEventRecord(zeros.data(), size, &record)) << size;
    EXPECT_TRUE(vexa::input::decodeInputEventRecord(zeros.data(), 24, &record));
    for (size_t size : {size_t(0), size_t(895), size_t(897)})
        EXPECT_FALSE(DeviceDescription::decode(zeros.data(), size, &description)) << size;
    EXPECT_TRUE(DeviceDescription::decode(zeros.data(), 896, &description));
}

TEST(DeviceDescriptionTest, FieldsLandAtTheirOffsets)
{
    DeviceDescription d;
    d.setName("vexa_touchscreen");
    d.driverVersion = 1;
    d.busType = 6;
    d.vendor = 0x0102;
    d.product = 3;
    d.version = 4;
    d.setPhysicalLocation("none");
    d.setKeyBit(272);
    d.setAbsBit(53);
    d.setRelBit(8);
    d.setPropBit(1);
    d.setAbsMax(53, 539);
    d.setAbsMin(57, -1);
    const std::vector<char> b = d.encode();
    ASSERT_EQ(b.size(), 896u);

    EXPECT_STREQ(b.data(), "vexa_touchscreen");
    EXPECT_EQ(hex({b.begin() + 80, b.begin() + 92}), "010000000600020103000400");
    EXPECT_STREQ(b.data() + 92, "none");
    EXPECT_EQ(b[252 + 272 / 8], 1 << (272 % 8));
    EXPECT_EQ(b[348 + 53 / 8], 1 << (53 % 8));
    EXPECT_EQ(b[356 + 1], 1);
    EXPECT_EQ(b[378], 2);
    EXPECT_EQ(hex({b.begin() + 384 + 4 * 53, b.begin() + 384 + 4 * 54}), "1b020000");
    EXPECT_EQ(hex({b.begin() + 640 + 4 * 57, b.begin() + 640 + 4 * 58}), "ffffffff");

    // Nothing else is set: the unique id and the three unused maps stay zero.
    int nonZero = 0;
    for (char c : b)
        nonZero += c != 0;
    // name, driver, bus, vendor (2), product, version, location, 4 bits, max (2), min (4)
    EXPECT_EQ(nonZero, 16 + 1 + 1 + 2 + 1 + 1 + 4 + 4 + 2 + 4);
}

TEST(DeviceDescriptionTest, LongTextsAreCutAndOutOfRangeCodesIgnored)
{
    DeviceDescription d;
    d.setName(std::string(200, 'n'));
    d.setPhysicalLocation(std::string(80, 'p'));
    for (int code : {-1, 768, 100000})
        d.setKeyBit(code);
    for (int code : {-1, 64})
        d.setAbsBit(code), d.setAbsMax(code, 7), d.setAbsMin(code, 7);
    d.setRelBit(16);
    d.setPropBit(48);
    const std::vector<char> b = d.encode();
    EXPECT_EQ(std::string(b.data()), std::string(79, 'n'));
    EXPECT_EQ(b[79], 0);
    EXPECT_EQ(std::string(b.data() + 92), std::string(79, 'p'));
    EXPECT_EQ(b[171], 0);
    for (size_t i = 172; i < b.size(); ++i)
        ASSERT_EQ(b[i], 0) << "byte " << i;
}

struct Expected
{
    int type;
    int code;
    int value;
};

struct TouchCase
{
    const char *name;
    int mouseType;
    std::vector<Expected> events; // a tracking id of -2 stands for "the next id"
    bool isTouch;
};

TEST(TouchSynthesisTest, BatchesByMouseType)
{
    const int x = 100, y = 200, slot = 3;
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
        const std::optional<EventBatch> probe = vexa::input::buildTouchEvents(1, 0, 0, 0);
        ASSERT_TRUE(probe);
        const int nextId = probe->events[1].value == 65535 ? 1 : probe->events[1].value + 1;

        const std::optional<EventBatch> batch = vexa::input::buildTouchEvents(c.mouseType, x, y, slot);
        ASSERT_TRUE(batch) << c.name;
        EXPECT_EQ(batch->isTouch, c.isTouch) << c.name;
        EXPECT_EQ(batch->eventType, 4) << c.name;
        ASSERT_EQ(batch->events.size(), int(c.events.size())) << c.name;
        for (size_t i = 0; i < c.events.size(); ++i) {
            const EventData &e = batch->events[int(i)];
            EXPECT_EQ(e.type, c.events[i].type) << c.name << " #" << i;
            EXPECT_EQ(e.code, c.events[i].code) << c.name << " #" << i;
            EXPECT_EQ(e.value, c.events[i].value == -2 ? nextId : c.events[i].value) << c.name << " #" << i;
            // One stamp for the whole batch.
            EXPECT_EQ(e.sec, batch->events[0].sec) << c.name;
            EXPECT_EQ(e.usec, batch->events[0].usec) << c.name;
            EXPECT_GE(e.usec, 0);
            EXPECT_LT(e.usec, 1000000);
        }
    }
}

TEST(TouchSynthesisTest, TypesWithoutEventsGiveNothingAndTakeNoId)
{
    const int before = vexa::input::buildTouchEvents(1, 0, 0, 0)->events[1].value;
    for (int type : {-1, 0, 3, 4, 10, 1000})
        EXPECT_FALSE(vexa::input::buildTouchEvents(type, 1, 2, 0)) << type;
    const int after = vexa::input::buildTouchEvents(1, 0, 0, 0)->events[1].value;
    EXPECT_EQ(after, before == 65535 ? 1 : before + 1);
}

TEST(TouchSynthesisTest, TrackingIdsRunFrom1To65535ThenWrap)
{
    int id = vexa::input::buildTouchEvents(1, 0, 0, 0)->events[1].value;
    int steps = 0;
    while (id != 65535 && steps++ < 70000) {
        const int next = vexa::input::buildTouchEvents(1, 0, 0, 0)->events[1].value;
        ASSERT_EQ(next, id + 1);
        ASSERT_GE(next, 1);
        id = next;
    }
    ASSERT_EQ(id, 65535);
    EXPECT_EQ(vexa::input::buildTouchEvents(1, 0, 0, 0)->events[1].value, 1);
    EXPECT_EQ(vexa::input::buildTouchEvents(1, 0, 0, 0)->events[1].value, 2);
}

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
    const std::vector<KeyCase> cases = {
        {"press and release", keyBuffer(2, {0x41e, 0x01e}), {{1, 30, 1}, {0, 0, 0}, {1, 30, 0}, {0, 0, 0}}},
        {"bits above the state are ignored", keyBuffer(2, {int(0xfffffc1e), int(0xfffff81e)}),
         {{1, 30, 1}, {0, 0, 0}, {1, 30, 0}, {0, 0, 0}}},
        {"largest code", keyBuffer(1, {0x7ff}), {{1, 1023, 1}, {0, 0, 0}}},
        {"words past the count are not read", keyBuffer(1, {0x41e, 0x41f}), {{1, 30, 1}, {0, 0, 0}}},
        {"no words", keyBuffer(0, {0x41e}), {}},
    };
    for (const KeyCase &c : cases) {
        const QList<EventData> events = vexa::input::buildKeyEvents(c.buffer);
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
    SkinKeycodeControlBuffer all{};
    for (int i = 0; i < SkinKeycodeControlBuffer::kMaxKeycodes; ++i)
        all.keycodes[i] = 0x400 | i;

    struct Case
    {
        qint32 count;
        int events;
    } cases[] = {{65, 128}, {0x7fffffff, 128}, {-1, 0}, {int(0x80000000), 0}};
    for (const Case &c : cases) {
        SyslogCapture log(LOG_ERR);
        all.count = c.count;
        const QList<EventData> events = vexa::input::buildKeyEvents(all);
        EXPECT_EQ(events.size(), c.events) << c.count;
        if (!events.isEmpty()) {
            EXPECT_EQ(events[126].code, 63);
        }
        const std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << c.count;
        EXPECT_NE(lines[0].find("out of range"), std::string::npos) << lines[0];
    }
}

} // namespace
