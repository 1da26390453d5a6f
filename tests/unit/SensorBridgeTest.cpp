// The sensor bridge's record and the rate at which readings reach it.
#include "DbusAdaptor.h"
#include "SensordataGet.h"

#include "QtPrinters.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using vexa::sensor::DbusAdaptor;
using vexa::sensor::SensordataGet;

namespace {

// The text followed by zero bytes up to size: a 39-byte text padded to 128 gets 89 zeros.
QByteArray padded(const QByteArray &text, int size)
{
    return text + QByteArray(size - text.size(), '\0');
}

struct RecordCase
{
    const char *name;
    QString reading;
    qint64 seconds;
    QByteArray text;   // before the zero padding
};

class SensorRecord : public testing::TestWithParam<RecordCase>
{
};

// Whatever the reading, the record is exactly 128 bytes, the cut text followed by zeros.
TEST_P(SensorRecord, IsTheCutTextZeroPaddedTo128Bytes)
{
    const RecordCase &c = GetParam();
    const QByteArray record = SensordataGet::record(c.reading, c.seconds);
    ASSERT_EQ(record.size(), 128);
    EXPECT_EQ(record, padded(c.text, 128));
}

// The prefix and the reading together are cut to 24 bytes. acceleration: takes 13, so 11 bytes of
// reading remain, which the default -8.:3.0:6.6 fills exactly. Characters become one Latin-1 byte
// each, and those outside Latin-1 become ?.
INSTANTIATE_TEST_SUITE_P(
    Cases, SensorRecord,
    testing::Values(
        RecordCase{"DefaultReadingFillsTheField", "-8.:3.0:6.6", 1700000000,
                   "acceleration:-8.:3.0:6.6sync:1700000000"},
        RecordCase{"LongReadingIsCutTo24Bytes", "1.2345:6.7890:1.2345", 1700000000,
                   "acceleration:1.2345:6.78sync:1700000000"},
        RecordCase{"ShortReadingIsNotPadded", "1:2:3", 5, "acceleration:1:2:3sync:5"},
        RecordCase{"EmptyReading", "", 0, "acceleration:sync:0"},
        RecordCase{"Latin1CharactersAreOneByte", QString::fromUtf8("\xc3\xa9:1:2"), 7,
                   "acceleration:\xe9:1:2sync:7"},
        RecordCase{"OtherCharactersBecomeQuestionMarks", QString::fromUtf8("\xe5\x8a\xa0:1"), 7,
                   "acceleration:?:1sync:7"},
        RecordCase{"LargestSecondsStillFit", "-8.:3.0:6.6", 9223372036854775807LL,
                   "acceleration:-8.:3.0:6.6sync:9223372036854775807"}),
    [](const testing::TestParamInfo<RecordCase> &info) { return std::string(info.param.name); });

// A call: the reading passed and the monotonic time of the call in
// microseconds since the adaptor was made.
using Call = std::pair<QString, qint64>;

// A start time, calls given as offsets from it, and the readings expected to reach the send
// callback, in order.
struct RateCase
{
    const char *name;
    timespec start;
    std::vector<Call> calls;
    std::vector<QString> sent;
};

class SensorRate : public testing::TestWithParam<RateCase>
{
};

// Adds microseconds through a nanosecond total and splits it back, carrying into seconds: {100,
// 950000000} plus 110000 gives {101, 60000000}.
timespec plus(timespec t, qint64 us)
{
    const qint64 ns = qint64(t.tv_sec) * 1000000000 + t.tv_nsec + us * 1000;
    return timespec{time_t(ns / 1000000000), long(ns % 1000000000)};
}

TEST_P(SensorRate, SendsOnlyReadingsThatComeAfterTheGap)
{
    const RateCase &c = GetParam();
    timespec now = c.start;
    std::vector<QString> sent;
    // The adaptor gets a send callback that records readings and a clock that reads now by
    // reference, so each call sees the time set just before it.
    DbusAdaptor adaptor([&sent](const QString &reading) { sent.push_back(reading); },
                        [&now] { return now; });
    for (const Call &call : c.calls) {
        // Offsets count from the start, not from the previous call.
        now = plus(c.start, call.second);
        adaptor.passAcceKey(call.first);
    }
    EXPECT_EQ(sent, c.sent);
}

const timespec kZero{100, 0};
// Near the end of a second, so that gaps borrow from the nanoseconds.
const timespec kLate{100, 950000000};

// The gap is 100 ms and must be exceeded: 100000 is dropped and 100001 is sent. An empty reading
// takes the next of two defaults in turn, and a dropped one still moves the turn. In the thinning
// case, a at 150 ms is sent, b 60 ms later is dropped, c 120 ms after a is sent, and so on.
INSTANTIATE_TEST_SUITE_P(
    Cases, SensorRate,
    testing::Values(
        RateCase{"TooSoonAfterStart", kZero, {{"1:2:3", 50000}}, {}},
        RateCase{"ExactlyTheGapIsTooSoon", kZero, {{"1:2:3", 100000}}, {}},
        RateCase{"JustPastTheGap", kZero, {{"1:2:3", 100001}}, {"1:2:3"}},
        RateCase{"GapAcrossASecondBoundary", kLate, {{"1:2:3", 110000}}, {"1:2:3"}},
        RateCase{"EmptyReadingsAlternateTheDefaults", kZero,
                 {{"", 150000}, {"", 300000}, {"", 450000}},
                 {"-8.:3.0:6.6", "2.9:-4.:2.6", "-8.:3.0:6.6"}},
        RateCase{"DroppedEmptyReadingsAdvanceTheAlternation", kZero,
                 {{"", 150000}, {"", 160000}, {"", 300000}},
                 {"-8.:3.0:6.6", "-8.:3.0:6.6"}},
        RateCase{"GivenReadingsLeaveTheAlternation", kZero,
                 {{"", 150000}, {"4:5:6", 300000}, {"", 450000}},
                 {"-8.:3.0:6.6", "4:5:6", "2.9:-4.:2.6"}},
        // The gap counts from the last reading sent: the dropped call at
        // 250 ms does not hold back the one at 310 ms.
        RateCase{"DroppedCallsDoNotMoveTheReference", kZero,
                 {{"a", 200000}, {"b", 250000}, {"c", 310000}},
                 {"a", "c"}},
        RateCase{"SteadyStreamFasterThanTheLimitIsThinnedNotStopped", kZero,
                 {{"a", 150000}, {"b", 210000}, {"c", 270000}, {"d", 330000}, {"e", 390000}},
                 {"a", "c", "e"}}),
    [](const testing::TestParamInfo<RateCase> &info) { return std::string(info.param.name); });

} // namespace
