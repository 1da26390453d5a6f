/*
 * Formats each line with vsnprintf and hands it to the sink set through setSink, or to syslog when
 * none is set; one mutex guards reading and replacing the sink.
 */
#include "Logger.h"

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

Logger::Sink &currentSink()
{
    static Logger::Sink sink;
    return sink;
}

std::string format(const char *fmt, va_list args)
{
    va_list again;
    va_copy(again, args);
    // The first vsnprintf uses up args, so the second uses the copy; size leaves out the
    // terminator, so one more byte is written, then trimmed off.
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

} // namespace

void Logger::log(int priority, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const std::string line = format(fmt, args);
    va_end(args);

    // The sink is copied under the lock but called outside it, so a sink that logs or calls
    // setSink cannot deadlock on the mutex.
    Sink sink;
    {
        std::lock_guard<std::mutex> lock(sinkMutex());
        sink = currentSink();
    }
    if (sink)
        sink(priority, line);
    else
        syslog(priority, "%s", line.c_str());
}

Logger::Sink Logger::setSink(Sink sink)
{
    std::lock_guard<std::mutex> lock(sinkMutex());
    return std::exchange(currentSink(), std::move(sink));
}

} // namespace vexa
