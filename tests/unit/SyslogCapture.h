#pragma once

#include <gtest/gtest.h>

#include <string>
#include <syslog.h>
#include <vector>

// Records what syslog() sends at one priority, inside the test process: with
// LOG_PERROR glibc copies every message it sends to standard error, and the
// log mask lets only the priority under test through, so a line that shows
// up was sent at exactly that priority.
class SyslogCapture
{
public:
    explicit SyslogCapture(int priority)
    {
        openlog(kIdent, LOG_PERROR, LOG_USER);
        mOldMask = setlogmask(LOG_MASK(priority));
        testing::internal::CaptureStderr();
    }

    ~SyslogCapture() { finish(); }

    SyslogCapture(const SyslogCapture &) = delete;
    SyslogCapture &operator=(const SyslogCapture &) = delete;

    // The messages sent so far, without the ident; ends the capture.
    std::vector<std::string> lines()
    {
        finish();
        return mLines;
    }

private:
    static constexpr const char *kIdent = "vexa-unit";

    void finish()
    {
        if (mFinished)
            return;
        mFinished = true;
        const std::string text = testing::internal::GetCapturedStderr();
        setlogmask(mOldMask);
        // closelog() alone keeps LOG_PERROR for the calls that follow.
        openlog(nullptr, 0, LOG_USER);
        closelog();
        const std::string prefix = std::string(kIdent) + ": ";
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            const std::string line = text.substr(start, end - start);
            // Qt's own warnings also reach standard error; only ours count.
            if (line.compare(0, prefix.size(), prefix) == 0)
                mLines.push_back(line.substr(prefix.size()));
            start = end + 1;
        }
    }

    int mOldMask = 0;
    bool mFinished = false;
    std::vector<std::string> mLines;
};
