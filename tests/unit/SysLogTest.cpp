// The programs' log: lines formatted once and handed to a sink a test swaps
// in, and the lines a program shows on its terminal and logs with one call.

#include "SysLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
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

TEST_F(SysLogTest, ALongLineIsKeptWhole)
{
    const std::string longText(5000, 'x');
    SysLog::log(LOG_DEBUG, "%s", longText.c_str());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second, longText);
}

// As a test's capture does: one thread installs a capturing sink and puts the
// previous one back, again and again, while others log. Once setSink() has
// put the previous sink back, the capture may be destroyed, so no thread may
// still be writing into it; every line reaches exactly one sink, whole.
TEST_F(SysLogTest, ThreadsDoNotMixLinesWhileTheSinkIsSwapped)
{
    struct Capture
    {
        std::mutex mutex;
        std::vector<std::string> lines;
        std::atomic<bool> restored{false};
        std::atomic<int> lateCalls{0};
    };
    const auto sinkOf = [](Capture &capture) {
        return [&capture](int, const std::string &line) {
            if (capture.restored)
                ++capture.lateCalls;
            std::lock_guard<std::mutex> lock(capture.mutex);
            capture.lines.push_back(line);
        };
    };

    Capture base;
    const SysLog::Sink before = SysLog::setSink(sinkOf(base));
    constexpr int kThreads = 4;
    constexpr int kLines = 2000;
    std::atomic<int> running{kThreads};
    // The threads log only once the first capture is in: on a loaded
    // machine they could otherwise be done before any swap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &running, &go] {
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < kLines; ++i)
                SysLog::log(LOG_DEBUG, "thread %d line %d", t, i);
            --running;
        });

    // Kept until the end, so a late call is counted rather than written
    // into freed memory.
    std::vector<std::unique_ptr<Capture>> captures;
    do {
        captures.push_back(std::make_unique<Capture>());
        Capture &capture = *captures.back();
        const SysLog::Sink previous = SysLog::setSink(sinkOf(capture));
        go = true;
        std::this_thread::yield();
        SysLog::setSink(previous);
        capture.restored = true;
    } while (running > 0);
    for (std::thread &thread : threads)
        thread.join();
    SysLog::setSink(before);

    size_t total = base.lines.size();
    for (const std::string &line : base.lines)
        EXPECT_EQ(line.rfind("thread ", 0), 0u) << line;
    for (const std::unique_ptr<Capture> &capture : captures) {
        EXPECT_EQ(capture->lateCalls, 0);
        total += capture->lines.size();
        for (const std::string &line : capture->lines)
            EXPECT_EQ(line.rfind("thread ", 0), 0u) << line;
    }
    EXPECT_EQ(total, size_t{kThreads} * kLines);
    EXPECT_FALSE(captures.empty());
}

} // namespace
