#pragma once

#include "SysLog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

// A log text with its arguments, as the log receives it.
inline std::string formatted(const char *format, ...) __attribute__((format(printf, 1, 2)));
inline std::string formatted(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    char line[2048];
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    return line;
}

// Records the lines the code under test logs at one priority, from any
// thread, through the log's sink: exactly the text and nothing of Qt's or
// another priority's.
class SyslogCapture
{
public:
    explicit SyslogCapture(int priority)
    {
        mPrevious = vexa::SysLog::setSink([this, priority](int linePriority, const std::string &line) {
            if (LOG_PRI(linePriority) != LOG_PRI(priority))
                return;
            std::lock_guard<std::mutex> lock(mMutex);
            mLines.push_back(line);
        });
    }

    ~SyslogCapture() { finish(); }

    SyslogCapture(const SyslogCapture &) = delete;
    SyslogCapture &operator=(const SyslogCapture &) = delete;

    // The lines logged so far; ends the capture.
    std::vector<std::string> lines()
    {
        finish();
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }

private:
    void finish()
    {
        if (mFinished)
            return;
        mFinished = true;
        vexa::SysLog::setSink(mPrevious);
    }

    vexa::SysLog::Sink mPrevious;
    bool mFinished = false;
    std::mutex mMutex;
    std::vector<std::string> mLines;
};
