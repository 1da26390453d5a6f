// The programs' log: lines formatted once and handed to a sink a test swaps
// in, and the lines a program shows on its terminal and logs with one call.

#include "SysLog.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include <string>
#include <thread>
#include <utility>
#include <vector>

using vexa::SysLog;

namespace {

class SysLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_previous = SysLog::setSink([this](int priority, const std::string &line) {
            lines.emplace_back(priority, line);
        });
    }
    void TearDown() override { SysLog::setSink(m_previous); }

    std::vector<std::pair<int, std::string>> lines;

private:
    SysLog::Sink m_previous;
};

TEST_F(SysLogTest, EachCallIsOneLineWithItsPriorityAndCopy)
{
    struct Case
    {
        const char *name;
        std::function<void()> call;
        int priority;
        std::string line;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"log", [] { SysLog::log(LOG_ERR, "main: %s already has an owner.", "x"); }, LOG_ERR,
         "main: x already has an owner.", "", ""},
        {"print keeps the text as it is", [] { SysLog::print(LOG_DEBUG, "appstream parent process PID:%d\n", 42); },
         LOG_DEBUG, "appstream parent process PID:42\n", "appstream parent process PID:42\n", ""},
        {"print adds no newline", [] { SysLog::print(LOG_DEBUG, "start to monitor child process....."); },
         LOG_DEBUG, "start to monitor child process.....", "start to monitor child process.....", ""},
        {"printError", [] { SysLog::printError(LOG_ERR, "child process is exit(%d)\n", 3); }, LOG_ERR,
         "child process is exit(3)\n", "", "child process is exit(3)\n"},
        {"a percent in an argument is not read as a format", [] { SysLog::log(LOG_INFO, "%s", "100%s %n"); },
         LOG_INFO, "100%s %n", "", ""},
        {"an empty line", [] { SysLog::log(LOG_WARNING, "%s", ""); }, LOG_WARNING, "", "", ""},
    };
    for (const Case &c : cases) {
        lines.clear();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        c.call();
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].first, c.priority) << c.name;
        EXPECT_EQ(lines[0].second, c.line) << c.name;
        EXPECT_EQ(out, c.out) << c.name;
        EXPECT_EQ(err, c.err) << c.name;
    }
}

TEST_F(SysLogTest, ALongLineIsKeptWholeAndThreadsDoNotMixLines)
{
    const std::string longText(5000, 'x');
    SysLog::log(LOG_DEBUG, "%s", longText.c_str());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second, longText);

    lines.clear();
    std::mutex mutex;
    std::vector<std::string> seen;
    const SysLog::Sink recorder = [&](int, const std::string &line) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(line);
    };
    const SysLog::Sink before = SysLog::setSink(recorder);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i)
                SysLog::log(LOG_DEBUG, "thread %d line %d", t, i);
        });
    for (std::thread &thread : threads)
        thread.join();
    SysLog::setSink(before);
    ASSERT_EQ(seen.size(), 400u);
    for (const std::string &line : seen)
        EXPECT_EQ(line.rfind("thread ", 0), 0u) << line;
}

} // namespace
