#include "SysLog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <syslog.h>
#include <utility>

namespace vexa {

namespace {

std::mutex &sinkMutex()
{
    static std::mutex mutex;
    return mutex;
}

SysLog::Sink &currentSink()
{
    static SysLog::Sink sink;
    return sink;
}

std::string format(const char *fmt, va_list args)
{
    va_list again;
    va_copy(again, args);
    const int size = std::vsnprintf(nullptr, 0, fmt, args);
    std::string text;
    if (size > 0) {
        text.resize(static_cast<size_t>(size) + 1);
        std::vsnprintf(&text[0], text.size(), fmt, again);
        text.resize(static_cast<size_t>(size));
    }
    va_end(again);
    return text;
}

void copyTo(FILE *stream, const std::string &line)
{
    std::fputs(line.c_str(), stream);
    std::fflush(stream);
}

// A sink is called under the lock, so setSink() returns only once no
// thread is still inside the sink it replaced: a test's capture may then be
// destroyed while other threads go on logging. syslog() needs no lock.
void deliver(int priority, const std::string &line)
{
    {
        std::lock_guard<std::mutex> lock(sinkMutex());
        if (const SysLog::Sink &sink = currentSink()) {
            sink(priority, line);
            return;
        }
    }
    syslog(priority, "%s", line.c_str());
}

} // namespace

void SysLog::open(const char *ident)
{
    openlog(ident, LOG_PID | LOG_NDELAY | LOG_NOWAIT, LOG_USER);
}

void SysLog::close()
{
    closelog();
}

void SysLog::log(int priority, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const std::string line = format(fmt, args);
    va_end(args);
    deliver(priority, line);
}

void SysLog::print(int priority, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const std::string line = format(fmt, args);
    va_end(args);
    copyTo(stdout, line);
    deliver(priority, line);
}

void SysLog::printError(int priority, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const std::string line = format(fmt, args);
    va_end(args);
    copyTo(stderr, line);
    deliver(priority, line);
}

SysLog::Sink SysLog::setSink(Sink sink)
{
    std::lock_guard<std::mutex> lock(sinkMutex());
    return std::exchange(currentSink(), std::move(sink));
}

} // namespace vexa
