// What the bridge daemons share at start-up: the socket path of the user's
// container and the back-off of their devices.
#include "DeviceBackoff.h"
#include "SocketPath.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <chrono>
#include <map>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

using vexa::audio::DeviceBackoff;

namespace {

TEST(SocketPathFor, OnlyTheUserWhoseUidWeAreGetsAPath)
{
    EXPECT_EQ(vexa::bridge::socketPathFor("root", 0, "vexa_audio_playback"),
              "/var/lib/vexa/vexa-0-root/sockets/vexa_audio_playback");
    EXPECT_EQ(vexa::bridge::socketPathFor("root", 4242, "vexa_sensors"), "");
    EXPECT_EQ(vexa::bridge::socketPathFor("no-such-user-here", 0, "vexa_gps"), "");
    EXPECT_EQ(vexa::bridge::socketPathFor("", 0, "vexa_gps"), "");
}

// A sound device that fails to open is tried again only after a pause:
// 100 ms, doubling to 5 s, and at once after an open that worked.
TEST(DeviceBackoff, PausesGrowFrom100msTo5sAndResetOnSuccess)
{
    using namespace std::chrono;
    DeviceBackoff::Clock::time_point now{};
    std::vector<long> slept;
    DeviceBackoff backoff([&](DeviceBackoff::Clock::duration d) {
        slept.push_back(long(duration_cast<milliseconds>(d).count()));
        now += d;
    }, [&] { return now; });

    backoff.waitTurn();   // nothing failed yet: no wait
    for (int i = 0; i < 8; ++i) {
        backoff.failed();
        backoff.waitTurn();
    }
    EXPECT_EQ(slept, (std::vector<long>{100, 200, 400, 800, 1600, 3200, 5000, 5000}));

    // Time that passed counts: a client that comes late waits only the rest.
    backoff.failed();
    now += milliseconds(4000);
    slept.clear();
    backoff.waitTurn();
    EXPECT_EQ(slept, (std::vector<long>{1000}));

    backoff.succeeded();
    slept.clear();
    backoff.waitTurn();
    backoff.failed();
    backoff.waitTurn();
    EXPECT_EQ(slept, (std::vector<long>{100}));
}

} // namespace
