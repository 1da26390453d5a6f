#pragma once

#include <chrono>
#include <cstdint>

namespace vexa::filewatcher {

// When the pending thread may hand the manager its next record. A record the
// manager did not take (an error answer, or none within the bus's time-out)
// goes again after a pause: kFirstPause after the first failure, doubling
// with each further one up to kLongestPause, and kFirstPause again once a
// record was taken. A manager whose name has no owner is not asked again
// until the name gets one, and a new owner ends any pause at once: nothing
// waits on a timer for a manager that is away, and nothing waits for good on
// one that stays.
//
// Owner changes of the manager's name are counted elsewhere (on the thread
// that watches the bus) and passed in with each question, so that the
// answers of one round of deliveries hold to one count.
class DeliveryGate
{
public:
    using Clock = std::chrono::steady_clock;

    // A manager that failed once is tried again soon; one that keeps failing
    // (stuck, or refusing) is asked about once a minute, which costs it and
    // the bus nothing.
    static constexpr std::chrono::seconds kFirstPause{1};
    static constexpr std::chrono::seconds kLongestPause{60};

    enum class Turn {
        Deliver,  // the next record may go
        AskOwner, // first ask whether the manager's name has an owner
        Wait,     // the manager is away, or a pause runs
    };

    Turn turn(Clock::time_point now, uint64_t ownerChanges) const;

    // The bus's answer to AskOwner.
    void managerFound(uint64_t ownerChanges);
    void managerAway(uint64_t ownerChanges);
    // The manager took a record, or did not: the pause that now runs.
    void taken();
    Clock::duration failed(Clock::time_point now, uint64_t ownerChanges);

    // Whether the records wait for a manager that is away.
    bool away(uint64_t ownerChanges) const { return m_awayAt == ownerChanges; }
    // When a pause that runs ends; Clock::time_point::max() when none does.
    Clock::time_point pauseEnds(uint64_t ownerChanges) const;

private:
    static constexpr uint64_t kNever = UINT64_MAX;

    uint64_t m_foundAt = kNever;
    uint64_t m_awayAt = kNever;
    uint64_t m_failedAt = kNever;
    Clock::time_point m_pauseEnds;
    Clock::duration m_pause = kFirstPause;
};

} // namespace vexa::filewatcher
