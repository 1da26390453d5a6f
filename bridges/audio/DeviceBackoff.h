#pragma once

#include <chrono>
#include <functional>

namespace vexa::audio {

// When a sound device that failed to open may be tried again: 100 ms after
// the first failure, the pause doubling with each further one up to 5 s, and
// at once again after an open that worked. A container that reconnects at
// once after each refusal so never drives the device in a tight loop.
class DeviceBackoff
{
public:
    using Clock = std::chrono::steady_clock;
    using Sleep = std::function<void(Clock::duration)>;
    using Now = std::function<Clock::time_point()>;

    static constexpr std::chrono::milliseconds kFirst{100};
    static constexpr std::chrono::milliseconds kLongest{5000};

    // The real clock and sleep unless others are given.
    explicit DeviceBackoff(Sleep sleep = {}, Now now = {});

    // Waits until the device may be tried again.
    void waitTurn();
    void failed();
    void succeeded();

private:
    Sleep m_sleep;
    Now m_now;
    Clock::duration m_pause = kFirst;
    Clock::time_point m_notBefore{};
};

} // namespace vexa::audio
