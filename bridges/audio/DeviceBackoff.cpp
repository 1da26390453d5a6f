/*
 * Paces reopening of the sound device, doubling the pause after each failure up to kLongest and
 * clearing it after a success.
 */
#include "DeviceBackoff.h"

#include <algorithm>
#include <thread>

namespace vexa::audio {

constexpr std::chrono::milliseconds DeviceBackoff::kFirst;
constexpr std::chrono::milliseconds DeviceBackoff::kLongest;

DeviceBackoff::DeviceBackoff(Sleep sleep, Now now)
    : m_sleep(sleep ? std::move(sleep) : Sleep([](Clock::duration d) { std::this_thread::sleep_for(d); }))
    , m_now(now ? std::move(now) : Now([] { return Clock::now(); }))
{
}

void DeviceBackoff::waitTurn()
{
    const Clock::time_point now = m_now();
    if (now < m_notBefore)
        m_sleep(m_notBefore - now);
}

void DeviceBackoff::failed()
{
    // Pause trace: the first failure allows a retry after 100 ms and stores 200 ms; later failures
    // give 400, 800, 1600 and 3200, then 5000 ms thereafter.
    m_notBefore = m_now() + m_pause;
    m_pause = std::min<Clock::duration>(m_pause * 2, kLongest);
}

void DeviceBackoff::succeeded()
{
    m_pause = kFirst;
    // The epoch lies in the past, so waitTurn() returns without sleeping.
    m_notBefore = Clock::time_point{};
}

} // namespace vexa::audio
