#include "RescanClock.h"

#include <time.h>

namespace vexa::filewatcher {

namespace {

int64_t read(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace

RescanClock::Reading RescanClock::system()
{
    return Reading{read(CLOCK_REALTIME), read(CLOCK_MONOTONIC)};
}

RescanClock::RescanClock(Read read)
    : m_read(std::move(read))
{
    const Reading first = m_read();
    m_offset = first.wallNs - first.steadyNs;
}

int64_t RescanClock::observe(int64_t *wallNs)
{
    const Reading reading = m_read();
    const int64_t offset = reading.wallNs - reading.steadyNs;
    // A fall is counted once it makes a step; a rise (a step forward) only
    // moves the level that the next fall is measured from.
    if (offset > m_offset || m_offset - offset >= kStepNs) {
        if (offset < m_offset)
            m_stepsBack += m_offset - offset;
        m_offset = offset;
    }
    if (wallNs)
        *wallNs = reading.wallNs;
    return m_stepsBack;
}

int64_t RescanClock::now()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    int64_t wall = 0;
    const int64_t steps = observe(&wall);
    return wall + steps;
}

int64_t RescanClock::momentOf(int64_t changeNs)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return changeNs + observe();
}

int64_t RescanClock::changedSince(int64_t moment)
{
    if (moment == kAll || moment == kNone)
        return moment;
    std::lock_guard<std::mutex> locker(m_mutex);
    return moment - observe();
}

} // namespace vexa::filewatcher
