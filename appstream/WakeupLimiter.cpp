/*
 * Lets a request pass only when more than kIntervalMs have elapsed since the last passing one,
 * measured on an injectable monotonic clock.
 */
#include "WakeupLimiter.h"

#include <QElapsedTimer>

#include <utility>

namespace vexa::appstream {

qint64 WakeupLimiter::monotonicMs()
{
    static QElapsedTimer timer;
    static const bool started = (timer.start(), true);
    (void)started;
    return timer.elapsed();
}

WakeupLimiter::WakeupLimiter(Clock now)
    : m_now(std::move(now))
    , m_last(m_now())
{
}

bool WakeupLimiter::allow()
{
    const qint64 now = m_now();
    if (now - m_last <= kIntervalMs)
        return false;
    m_last = now;
    return true;
}

} // namespace vexa::appstream
