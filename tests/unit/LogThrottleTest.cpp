// The log throttle as a table of times: which lines of a flood are written,
// per cause, and what the next written line says of those left out.

#include "LogThrottle.h"
#include "SyslogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using vexa::LogThrottle;
using namespace std::chrono_literals;

namespace {

struct Line
{
    std::chrono::milliseconds at;
    const char *cause;
    bool written;
    unsigned leftOut; // what a written line reports
};

TEST(LogThrottle, AtMostOneLineASecondPerCauseAndTheNextCountsTheRest)
{
    const Line lines[] = {
        {0ms, "garbage", true, 0},
        {1ms, "garbage", false, 0},
        {500ms, "garbage", false, 0},
        {600ms, "refused", true, 0}, // another cause has its own second
        {999ms, "garbage", false, 0},
        {1000ms, "garbage", true, 3}, // a second after the last written one
        {1200ms, "refused", false, 0},
        {1999ms, "garbage", false, 0},
        {2000ms, "garbage", true, 1},
        {5000ms, "garbage", true, 0}, // after a quiet spell nothing was left out
        {5000ms, "refused", true, 1},
    };
    LogThrottle::Clock::time_point now{};
    LogThrottle throttle([&] { return now; });
    for (const Line &line : lines) {
        now = LogThrottle::Clock::time_point{} + line.at;
        unsigned leftOut = 12345;
        const bool written = throttle.admit(line.cause, &leftOut);
        EXPECT_EQ(written, line.written) << line.cause << " at " << line.at.count() << " ms";
        if (line.written) {
            EXPECT_EQ(leftOut, line.leftOut) << line.cause << " at " << line.at.count() << " ms";
        }
    }
}

TEST(LogThrottle, TheLineAfterAFloodSaysHowManyWereLeftOut)
{
    LogThrottle::Clock::time_point now{};
    LogThrottle throttle([&] { return now; });
    SyslogCapture capture(LOG_ERR);
    for (int i = 0; i < 5; ++i)
        throttle.log(LOG_ERR, "bad record", "Bad record from peer %d", i);
    now += 1s;
    throttle.log(LOG_ERR, "bad record", "Bad record from peer %d", 5);
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"Bad record from peer 0", "Bad record from peer 5 (4 similar lines left out)"}));
}

TEST(LogThrottle, ThreadsFloodingAtOnceGetOneLineAndEveryOtherIsCounted)
{
    LogThrottle::Clock::time_point now{};
    LogThrottle throttle([&] { return now; });
    SyslogCapture capture(LOG_ERR);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                throttle.log(LOG_ERR, "flood", "flood");
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(capture.lines().size(), 1u);
    now += 1s;
    unsigned leftOut = 0;
    ASSERT_TRUE(throttle.admit("flood", &leftOut));
    EXPECT_EQ(leftOut, 7999u);
}

} // namespace
