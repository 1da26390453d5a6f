/*
 * Tags each state (manager found, away, or failed) with the owner-change count at which it was
 * set. A state counts only while the count passed in is the same, so a new count voids them all at
 * once.
 */
#include "DeliveryGate.h"

#include <algorithm>

namespace vexa::filewatcher {

DeliveryGate::Turn DeliveryGate::turn(Clock::time_point now, uint64_t ownerChanges) const
{
    if (m_awayAt == ownerChanges || (m_failedAt == ownerChanges && now < m_pauseEnds))
        return Turn::Wait;
    return m_foundAt == ownerChanges ? Turn::Deliver : Turn::AskOwner;
}

void DeliveryGate::managerFound(uint64_t ownerChanges)
{
    // Another owner than the one that failed: it starts afresh.
    if (m_foundAt != ownerChanges)
        m_pause = kFirstPause;
    m_foundAt = ownerChanges;
    m_awayAt = kNever;
}

void DeliveryGate::managerAway(uint64_t ownerChanges)
{
    m_awayAt = ownerChanges;
    m_foundAt = kNever;
}

void DeliveryGate::taken()
{
    m_failedAt = kNever;
    m_pause = kFirstPause;
}

DeliveryGate::Clock::duration DeliveryGate::failed(Clock::time_point now, uint64_t ownerChanges)
{
    const Clock::duration pause = m_pause;
    m_failedAt = ownerChanges;
    m_pauseEnds = now + pause;
    // Successive failures give pauses of 1, 2, 4, 8, 16 and 32 seconds, and then 60 seconds from
    // then on.
    m_pause = std::min<Clock::duration>(m_pause * 2, kLongestPause);
    return pause;
}

DeliveryGate::Clock::time_point DeliveryGate::pauseEnds(uint64_t ownerChanges) const
{
    // A pause set under an earlier count no longer applies, so a new owner is never made to wait.
    return m_failedAt == ownerChanges ? m_pauseEnds : Clock::time_point::max();
}

} // namespace vexa::filewatcher
