/*
 * Admits a line per cause at most once per kInterval, keeping each cause's last write time and
 * left-out count in a map guarded by a mutex. log() asks admit() first and formats only admitted
 * lines through writeCounted(), which appends the count. write() lets a caller that called admit()
 * itself produce the same line.
 */
#include "LogThrottle.h"

#include "SysLog.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

namespace vexa {

LogThrottle::LogThrottle(Now now)
    : m_now(now ? std::move(now) : Now([] { return Clock::now(); }))
{
}

bool LogThrottle::admit(const std::string &cause, unsigned *leftOut)
{
    // The clock is read before taking the lock, so a slow clock never holds the mutex.
    const Clock::time_point now = m_now();
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_causes.find(cause);
    if (found == m_causes.end()) {
        m_causes.emplace(cause, Cause{now, 0});
        *leftOut = 0;
        return true;
    }
    Cause &entry = found->second;
    // For example, with a write at 10.0 s, lines at 10.3 s and 10.9 s are refused and raise
    // leftOut to 2. A line at 11.0 s is admitted, reports 2 and resets the count.
    if (now - entry.lastWritten < kInterval) {
        ++entry.leftOut;
        return false;
    }
    *leftOut = std::exchange(entry.leftOut, 0);
    entry.lastWritten = now;
    return true;
}

namespace {

void writeCounted(int priority, unsigned leftOut, const char *format, va_list args)
{
    va_list again;
    // The sizing vsnprintf consumes args, so the second pass formats from this copy.
    va_copy(again, args);
    const int size = std::vsnprintf(nullptr, 0, format, args);
    // The extra byte holds vsnprintf's terminating zero. A negative size (a format error) leaves
    // an empty line.
    std::string line(size > 0 ? static_cast<size_t>(size) + 1 : 1, '\0');
    std::vsnprintf(&line[0], line.size(), format, again);
    va_end(again);
    line.resize(size > 0 ? static_cast<size_t>(size) : 0);
    if (leftOut == 0)
        SysLog::log(priority, "%s", line.c_str());
    else
        SysLog::log(priority, "%s (%u similar lines left out)", line.c_str(), leftOut);
}

} // namespace

void LogThrottle::log(int priority, const std::string &cause, const char *format, ...)
{
    unsigned leftOut = 0;
    if (!admit(cause, &leftOut))
        return;
    va_list args;
    va_start(args, format);
    writeCounted(priority, leftOut, format, args);
    va_end(args);
}

void LogThrottle::write(int priority, unsigned leftOut, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    writeCounted(priority, leftOut, format, args);
    va_end(args);
}

} // namespace vexa
