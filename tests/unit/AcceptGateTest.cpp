// The one way every server takes its peers, over real sockets: who is
// admitted and who is closed unread, the cap on the caller's own table of
// clients with those that hung up dropped first, and what an accept error
// does under a real descriptor limit and on a listener in trouble.

#include "AcceptGate.h"

#include "DescriptorLimit.h"
#include "FileChecks.h"
#include "ForeignPeer.h"
#include "PlainSockets.h"
#include "SyslogCapture.h"
#include "UniqueFd.h"
#include "UnixSocket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <vector>

using vexa::AcceptGate;
using vexa::UniqueFd;
using Outcome = AcceptGate::Outcome;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kStranger = 65534; // "nobody": an account, and not ours

class Gate : public TempFolderTest
{
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        // Another uid reaches the socket through the folder.
        ASSERT_EQ(::chmod(dir.path().toUtf8().constData(), 0755), 0);
        socketPath = path("vexa_test");
        listener = vexa::unixsocket::openSocket(SOCK_STREAM | SOCK_NONBLOCK);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath.c_str());
        ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
        ASSERT_EQ(::chmod(socketPath.c_str(), 0777), 0);
        ASSERT_EQ(::listen(listener.get(), 16), 0);
    }

    UniqueFd connectClient()
    {
        UniqueFd fd(plainsockets::connectTo(socketPath));
        EXPECT_TRUE(fd.valid());
        return fd;
    }

    std::string socketPath;
    UniqueFd listener;
    std::vector<std::string> told;
    AcceptGate gate{"vexa_test", [this](int error, unsigned leftOut) {
                        told.push_back(std::string(std::strerror(error)) + " +" + std::to_string(leftOut));
                    }};
};

// Whether the other end closed without reading.
bool closedUnread(int fd)
{
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST_F(Gate, AnotherAccountIsClosedUnreadAndTheNextPeerAdmitted)
{
    SyslogCapture errors(LOG_ERR);
    ForeignPeer stranger(socketPath, kStranger, "record");
    ASSERT_TRUE(stranger.waitUntilSent());
    UniqueFd own = connectClient();
    UniqueFd peer;
    EXPECT_EQ(gate.accept(listener.get(), 0, &peer), Outcome::Refused);
    EXPECT_FALSE(peer.valid());
    EXPECT_EQ(stranger.outcome(), ForeignPeer::Outcome::ClosedUnread);
    EXPECT_EQ(gate.accept(listener.get(), SOCK_NONBLOCK, &peer), Outcome::Admitted);
    EXPECT_TRUE(peer.valid());
    EXPECT_TRUE(closeOnExec(peer.get()));
    const std::string refused = "Refused a peer on vexa_test: uid 65534 (pid " + std::to_string(stranger.pid())
        + ") is another account";
    EXPECT_EQ(errors.lines(), std::vector<std::string>{refused});
}

// The caller's table at its cap: the hung-up clients go first, and only a
// table still full refuses.
TEST_F(Gate, AtTheCapTheHungUpAreDroppedFirstThenThePeerIsRefused)
{
    const struct
    {
        const char *name;
        size_t live;
        size_t hungUp;
        Outcome outcome;
        int drops; // how often the hung-up were asked to go
        std::vector<std::string> lines;
    } cases[] = {
        {"below the cap", 2, 1, Outcome::Admitted, 0, {}},
        {"full, one hung up", 3, 1, Outcome::Admitted, 1, {}},
        {"full, none hung up", 3, 0, Outcome::Refused, 1,
         {"Refused a connection on vexa_test: 3 connections are open already"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SyslogCapture errors(LOG_ERR);
        AcceptGate fresh("vexa_test");
        size_t live = c.live;
        int drops = 0;
        const AcceptGate::Clients table{3, [&] { return live; }, [&] {
                                            ++drops;
                                            live -= c.hungUp;
                                        }};
        UniqueFd client = connectClient();
        UniqueFd peer;
        EXPECT_EQ(fresh.accept(listener.get(), 0, &peer, table), c.outcome);
        EXPECT_EQ(peer.valid(), c.outcome == Outcome::Admitted);
        EXPECT_EQ(drops, c.drops);
        EXPECT_EQ(errors.lines(), c.lines);
        if (c.outcome == Outcome::Refused) {
            EXPECT_TRUE(closedUnread(client.get()));
        }
    }
}

// Out of descriptors, each accept fails while the peer waits: the failure is
// told once a second with the count of those left untold, and the peer is
// admitted once a descriptor is free.
TEST_F(Gate, AnAcceptOutOfDescriptorsFailsToldOnceASecond)
{
    UniqueFd client = connectClient();
    UniqueFd peer;
    {
        NoDescriptorLeft starved;
        EXPECT_EQ(gate.accept(listener.get(), 0, &peer), Outcome::Failed);
        EXPECT_EQ(gate.accept(listener.get(), 0, &peer), Outcome::Failed);
        std::this_thread::sleep_for(vexa::LogThrottle::kInterval + 50ms);
        EXPECT_EQ(gate.accept(listener.get(), 0, &peer), Outcome::Failed);
    }
    EXPECT_EQ(told, (std::vector<std::string>{"Too many open files +0", "Too many open files +1"}));
    EXPECT_EQ(gate.accept(listener.get(), 0, &peer), Outcome::Admitted);
}

// Without a report of the caller's, the gate says it in its own line.
TEST_F(Gate, WithoutAReportTheFailureHasTheGatesOwnLine)
{
    SyslogCapture errors(LOG_ERR);
    AcceptGate plain("vexa_test");
    UniqueFd client = connectClient();
    UniqueFd peer;
    {
        NoDescriptorLeft starved;
        EXPECT_EQ(plain.accept(listener.get(), 0, &peer), Outcome::Failed);
    }
    EXPECT_EQ(errors.lines(), std::vector<std::string>{"Failed to accept a connection on vexa_test: Too many open files"});
}

// A listener whose wait keeps saying "ready" while nothing waits (it was shut
// down) would be tried again at once for good: the second such accept in a
// row is a failure. A peer between two of them starts the count again.
TEST_F(Gate, NothingWaitingTwiceInARowIsAFailure)
{
    UniqueFd peer;
    EXPECT_EQ(gate.accept(listener.get(), 0, &peer), Outcome::Empty);
    UniqueFd client = connectClient();
    EXPECT_EQ(gate.accept(listener.get(), 0, &peer), Outcome::Admitted);
    EXPECT_EQ(gate.accept(listener.get(), 0, &peer), Outcome::Empty);
    EXPECT_EQ(gate.accept(listener.get(), 0, &peer), Outcome::Failed);
    EXPECT_EQ(told, std::vector<std::string>{"Resource temporarily unavailable +0"});
}

// For a blocking server: the next peer, waiting for one; a refused peer and a
// failure (after its pause) come back as errors, so that the server can look
// at its own state between tries.
TEST_F(Gate, TheNextPeerIsWaitedForAndARefusalOrFailureComesBack)
{
    std::thread later([this] {
        std::this_thread::sleep_for(100ms);
        ForeignPeer stranger(socketPath, kStranger);
        stranger.outcome();
    });
    EXPECT_EQ(gate.acceptNext(listener.get(), 0).error(), -ECONNREFUSED);
    later.join();

    UniqueFd client = connectClient();
    NoDescriptorLeft starved;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(gate.acceptNext(listener.get(), 0).error(), -EMFILE);
    EXPECT_GE(std::chrono::steady_clock::now() - started, vexa::unixsocket::kAcceptBackoff);
    starved.relieve();
    EXPECT_TRUE(gate.acceptNext(listener.get(), 0).valid());
}

} // namespace
