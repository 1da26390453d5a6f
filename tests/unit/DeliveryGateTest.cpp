// When the file watcher hands the manager a record again: the pause after
// each failure, what a success and a new owner of the manager's name do,
// a manager that is away, and while the records count as held.

#include "DeliveryGate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using vexa::filewatcher::DeliveryGate;
using Turn = DeliveryGate::Turn;
using namespace std::chrono_literals;

TEST(DeliveryGate, FailuresPauseFromOneSecondDoublingToAMinuteAndATakenRecordStartsAfresh)
{
    DeliveryGate gate;
    DeliveryGate::Clock::time_point now;
    EXPECT_EQ(gate.turn(now, 0), Turn::AskOwner) << "the manager's name is asked about first";
    gate.managerFound(0);
    EXPECT_EQ(gate.turn(now, 0), Turn::Deliver);

    const std::vector<std::chrono::seconds> pauses{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
    for (const auto pause : pauses) {
        EXPECT_EQ(gate.failed(now, 0), pause);
        EXPECT_EQ(gate.turn(now + pause - 1ms, 0), Turn::Wait);
        EXPECT_EQ(gate.pauseEnds(0), now + pause);
        now += pause;
        EXPECT_EQ(gate.turn(now, 0), Turn::Deliver) << "the same manager is not asked about again";
    }
    gate.taken();
    EXPECT_EQ(gate.pauseEnds(0), DeliveryGate::Clock::time_point::max());
    EXPECT_EQ(gate.failed(now, 0), 1s);
}

TEST(DeliveryGate, ANewOwnerEndsAPauseAtOnceAndAManagerAwayWaitsForOne)
{
    DeliveryGate gate;
    const DeliveryGate::Clock::time_point now;
    gate.managerFound(0);
    gate.failed(now, 0);
    gate.failed(now, 0);
    EXPECT_EQ(gate.turn(now, 0), Turn::Wait);
    EXPECT_EQ(gate.turn(now, 1), Turn::AskOwner) << "the name changed owner during the pause";
    EXPECT_EQ(gate.pauseEnds(1), DeliveryGate::Clock::time_point::max());

    gate.managerAway(1);
    EXPECT_TRUE(gate.away(1));
    EXPECT_EQ(gate.turn(now + 1h, 1), Turn::Wait) << "no timer while the manager is away";
    EXPECT_EQ(gate.pauseEnds(1), DeliveryGate::Clock::time_point::max());
    EXPECT_EQ(gate.turn(now, 2), Turn::AskOwner);
    EXPECT_FALSE(gate.away(2));
    gate.managerFound(2);
    EXPECT_EQ(gate.failed(now, 2), 1s) << "a new manager starts afresh";
}

} // namespace
