#pragma once

#include <QtGlobal>

#include <functional>

namespace vexa::appstream {

// The hub passes a wake-up request on only when more than 2 s have passed
// since the last one it passed; the first reference is the limiter's
// creation, so nothing passes in the first 2 s after start. Times come from
// a monotonic clock (a time of day would stop the wake-ups for a day after
// midnight, when the last one lies "later" than now).
class WakeupLimiter
{
public:
    static constexpr qint64 kIntervalMs = 2000;

    // Milliseconds of a monotonic clock.
    using Clock = std::function<qint64()>;
    static qint64 monotonicMs();

    explicit WakeupLimiter(Clock now = monotonicMs);

    // Whether this request passes; a passing one becomes the new reference.
    bool allow();

private:
    Clock m_now;
    qint64 m_last;
};

} // namespace vexa::appstream
