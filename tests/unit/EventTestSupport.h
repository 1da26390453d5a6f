#pragma once

#include "SyslogCapture.h"
#include "SysLog.h"

#include <QCoreApplication>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <syslog.h>
#include <thread>
#include <vector>

// Collects what the event channel logs, from any thread, as "<level>: <text>"
// lines, so a test can compare whole lines with their levels.
class LogRecorder
{
public:
    LogRecorder()
    {
        m_previous = vexa::SysLog::setSink([this](int priority, const std::string &line) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(levelName(priority) + ": " + line);
            m_changed.notify_all();
        });
    }

    ~LogRecorder() { vexa::SysLog::setSink(m_previous); }

    LogRecorder(const LogRecorder &) = delete;
    LogRecorder &operator=(const LogRecorder &) = delete;

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

    int count(const std::string &line) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const std::string &l : m_lines)
            n += l == line ? 1 : 0;
        return n;
    }

    // Waits until line has been logged at least times times.
    bool waitFor(const std::string &line, int times = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            int n = 0;
            for (const std::string &l : m_lines)
                n += l == line ? 1 : 0;
            return n >= times;
        });
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

    // The line a text logged at priority is recorded as.
    static std::string line(int priority, const std::string &text) { return levelName(priority) + ": " + text; }

    static std::string levelName(int priority)
    {
        switch (priority) {
        case LOG_ERR:
            return "err";
        case LOG_WARNING:
            return "warning";
        case LOG_INFO:
            return "info";
        case LOG_DEBUG:
            return "debug";
        default:
            return "priority " + std::to_string(priority);
        }
    }

private:
    vexa::SysLog::Sink m_previous;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

// Polls a condition until it holds or the time-out passes.
template<typename Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The application object that queued signals to the test's thread need; made
// once, on the thread that runs the tests, and kept to the end.
inline void ensureCoreApplication()
{
    static int argc = 1;
    static char name[] = "vexa-unit";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    (void)app;
}

// Runs the test thread's events until done() holds; false when it did not
// within the time given.
inline bool processEventsUntil(const std::function<bool()> &done, int timeoutMs = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}
