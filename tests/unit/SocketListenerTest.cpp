// The event runtime's listener over real sockets in a folder other uids can
// reach: who is handed over and who is closed unread, the cap on live
// connections with a good client served throughout, the pause after
// accept errors under a real descriptor limit, and what its io threads do
// with an exception.

#include "ConnectionMap.h"
#include "DescriptorLimit.h"
#include "FileChecks.h"
#include "ForeignPeer.h"
#include "IoThreadHold.h"
#include "IoThreads.h"
#include "SocketListener.h"
#include "SyslogCapture.h"
#include "UniqueFd.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <time.h>
#include <vector>

using vexa::IoThreads;
using vexa::SocketListener;
using vexa::UniqueFd;
using namespace std::chrono_literals;

namespace {

UniqueFd connectTo(const std::string &path)
{
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
        return UniqueFd(-errno);
    return fd;
}

// True when the other end closed (within 5 s).
bool closedByPeer(int fd)
{
    pollfd entry{fd, POLLIN, 0};
    char byte;
    return ::poll(&entry, 1, 5000) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

template<typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = 5s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class Listening : public TempFolderTest
{
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        // Other uids reach the socket through the folder, as the
        // container's do.
        ASSERT_EQ(::chmod(dir.path().toUtf8().constData(), 0755), 0);
        ASSERT_EQ(::mkdir(path("sockets").c_str(), 0755), 0);
        socketPath = path("sockets/vexa_test");
    }

    void TearDown() override
    {
        if (listener)
            listener->close();
        threads.stop();
        std::lock_guard<std::mutex> lock(mutex);
        handedOver.clear();
    }

    // Listens at socketPath, keeping each connection handed over.
    void listen(std::size_t cap = vexa::kMaxConnectionsPerSocket)
    {
        SocketListener::Failure failure;
        listener = SocketListener::open(threads.context(), {socketPath, vexa::unixsocket::Stale::RemoveUnusedSocket,
                                                            0666, 16, cap},
                                        &failure);
        ASSERT_TRUE(listener) << std::strerror(-failure.error);
        listener->start(
            [this](const std::shared_ptr<SocketListener::Socket> &socket) {
                if (throwNext.exchange(false))
                    throw std::runtime_error("no room for it");
                std::lock_guard<std::mutex> lock(mutex);
                handedOver.push_back(socket);
                changed.notify_all();
            },
            [this] { ++cancelTold; });
        threads.start();
    }

    std::size_t handedOverCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return handedOver.size();
    }

    std::shared_ptr<SocketListener::Socket> waitForHandOver(std::size_t index)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, 5s, [&] { return handedOver.size() > index; });
        return handedOver.size() > index ? handedOver[index] : nullptr;
    }

    std::vector<std::string> escaped;
    std::mutex escapedMutex;
    IoThreads threads{1, IoThreads::Idle::Waits, [this](const char *what) {
                          std::lock_guard<std::mutex> lock(escapedMutex);
                          escaped.push_back(what ? what : "?");
                      }};
    std::string socketPath;
    std::shared_ptr<SocketListener> listener;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<SocketListener::Socket>> handedOver;
    std::atomic<bool> throwNext{false};
    std::atomic<int> cancelTold{0};
};

TEST_F(Listening, AnotherAccountIsClosedUnreadAndNeverHandedOver)
{
    ASSERT_EQ(::getuid(), 0u) << "the peers are made by setuid()";
    listen();
    const struct
    {
        const char *name;
        uid_t uid;
        bool served;
    } cases[] = {
        {"nobody, an account", 65534, false},
        {"a container uid without a password entry", 4242, true},
        {"root", 0, true},
    };
    for (const auto &c : cases) {
        SyslogCapture log(LOG_ERR);
        const std::size_t before = handedOverCount();
        // Its bytes are in before the connection may be accepted: refused
        // at once, it could not have sent them, and nothing would show
        // whether they were read.
        IoThreadHold hold(threads.context());
        ASSERT_TRUE(hold.held()) << c.name;
        ForeignPeer peer(socketPath, c.uid, "a clipboard text of its choice", 2000);
        ASSERT_TRUE(peer.waitUntilSent()) << c.name;
        hold.release();
        if (c.served) {
            ASSERT_TRUE(waitForHandOver(before)) << c.name;
            EXPECT_EQ(peer.outcome(), ForeignPeer::Outcome::StillOpen) << c.name;
            EXPECT_TRUE(log.lines().empty()) << c.name;
        } else {
            EXPECT_EQ(peer.outcome(), ForeignPeer::Outcome::ClosedUnread) << c.name;
            EXPECT_EQ(handedOverCount(), before) << c.name;
            EXPECT_EQ(log.lines(), std::vector<std::string>{formatted(
                                       "Refused a peer on vexa_test: uid %u (pid %d) is another account",
                                       static_cast<unsigned>(c.uid), static_cast<int>(peer.pid()))})
                << c.name;
        }
    }
}

TEST_F(Listening, AFloodPastTheCapIsRefusedWhileAGoodClientIsServed)
{
    SyslogCapture log(LOG_ERR);
    listen(4);
    UniqueFd good = connectTo(socketPath);
    ASSERT_TRUE(good.valid());
    const std::shared_ptr<SocketListener::Socket> served = waitForHandOver(0);
    ASSERT_TRUE(served);

    std::vector<UniqueFd> flood;
    for (int i = 0; i < 40; ++i) {
        flood.push_back(connectTo(socketPath));
        ASSERT_TRUE(flood.back().valid()) << i;
    }
    // Three more fill the cap; every other one is closed unread.
    const auto refused = [&] {
        int closed = 0;
        for (UniqueFd &fd : flood) {
            pollfd entry{fd.get(), POLLIN, 0};
            closed += ::poll(&entry, 1, 0) == 1 ? 1 : 0;
        }
        return closed;
    };
    EXPECT_TRUE(waitUntil([&] { return refused() == 37; })) << refused();
    EXPECT_EQ(handedOverCount(), 4u);

    // The good client is served throughout.
    ASSERT_EQ(::send(good.get(), "ping", 4, MSG_NOSIGNAL), 4);
    char got[4] = {};
    pollfd entry{served->native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 5000), 1);
    EXPECT_EQ(::recv(served->native_handle(), got, sizeof(got), 0), 4);

    // One refusal line for the whole flood.
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "Refused a connection on vexa_test: 4 connections are open already"});

    // A connection that ends makes room for the next.
    {
        std::lock_guard<std::mutex> lock(mutex);
        handedOver.pop_back();
    }
    UniqueFd next = connectTo(socketPath);
    EXPECT_TRUE(waitForHandOver(3));
}

// The CPU time the io thread has used, read on that thread.
double ioThreadSeconds(IoThreads &threads)
{
    std::atomic<bool> known{false};
    clockid_t clock = CLOCK_THREAD_CPUTIME_ID;
    boost::asio::post(threads.context(), [&] {
        ::pthread_getcpuclockid(::pthread_self(), &clock);
        known = true;
    });
    EXPECT_TRUE(waitUntil([&] { return known.load(); }));
    timespec now;
    ::clock_gettime(clock, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

// Out of descriptors, every accept fails at once while the peer waits in the
// backlog: the io thread must not spin on it, the failure is said a line a
// second, and once a descriptor is free the peer is served.
TEST_F(Listening, AcceptsThatRunOutOfDescriptorsPauseAndResume)
{
    SyslogCapture errors(LOG_ERR);
    listen();
    const double start = ioThreadSeconds(threads);
    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(client.valid());

    NoDescriptorLeft starved;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath.c_str());
    const int connected = ::connect(client.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address));
    std::this_thread::sleep_for(500ms); // the window in which the thread is watched
    const std::size_t servedMeanwhile = handedOverCount();
    starved.relieve();
    ASSERT_EQ(connected, 0);
    EXPECT_EQ(servedMeanwhile, 0u);
    EXPECT_LT(ioThreadSeconds(threads) - start, 0.1);

    EXPECT_TRUE(waitForHandOver(0));
    EXPECT_EQ(errors.lines(), std::vector<std::string>{"Failed to accept a connection on vexa_test: Too many open files"});
}

TEST_F(Listening, WhatTheHandOverThrowsReachesTheThreadsEdgeAndAcceptingGoesOn)
{
    throwNext = true;
    listen();
    UniqueFd first = connectTo(socketPath);
    EXPECT_TRUE(closedByPeer(first.get()));
    UniqueFd second = connectTo(socketPath);
    EXPECT_TRUE(waitForHandOver(0));
    std::lock_guard<std::mutex> lock(escapedMutex);
    EXPECT_EQ(escaped, std::vector<std::string>{"no room for it"});
}

TEST_F(Listening, ClosingEndsThePendingAcceptAndSaysSoOnce)
{
    listen();
    listener->close();
    EXPECT_TRUE(waitUntil([&] { return cancelTold.load() == 1; }));
    listener->close();
    EXPECT_EQ(connectTo(socketPath).error(), -ECONNREFUSED);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(cancelTold.load(), 1);
}

TEST_F(Listening, WhatCannotBePublishedSaysWhichStepFailed)
{
    const struct
    {
        const char *name;
        std::function<std::string()> prepare; // the path to listen on
        vexa::nofollow::ListenStep step;
        int error;
    } cases[] = {
        {"the socket folder is a link",
         [this] {
             EXPECT_EQ(::mkdir(path("elsewhere").c_str(), 0755), 0);
             EXPECT_EQ(::symlink(path("elsewhere").c_str(), path("linked").c_str()), 0);
             return path("linked/vexa_test");
         },
         vexa::nofollow::ListenStep::Folder, -ELOOP},
        {"a live socket at the name",
         [this] {
             listen();
             return socketPath;
         },
         vexa::nofollow::ListenStep::Stale, -EADDRINUSE},
        {"a path too long for an address",
         [this] { return path("sockets/" + std::string(110, 'x')); },
         vexa::nofollow::ListenStep::Address, -ENAMETOOLONG},
    };
    for (const auto &c : cases) {
        const std::string where = c.prepare();
        SocketListener::Failure failure;
        EXPECT_FALSE(SocketListener::open(threads.context(), {where}, &failure)) << c.name;
        EXPECT_EQ(failure.step, c.step) << c.name;
        EXPECT_EQ(failure.error, c.error) << c.name;
    }
    EXPECT_FALSE(exists(path("elsewhere/vexa_test")));
}

TEST(ConnectionMap, AnEntryLeavesOutsideTheLockAndIdsStayUnique)
{
    // A connection whose destructor uses the map, as a reader erasing
    // itself does: it must not run under the map's lock.
    struct Connection
    {
        vexa::ConnectionMap<Connection> *map = nullptr;
        ~Connection()
        {
            if (map)
                map->ids();
        }
    };
    vexa::ConnectionMap<Connection> map;
    auto first = std::make_shared<Connection>();
    first->map = &map;
    EXPECT_TRUE(map.insert(0, first));
    EXPECT_FALSE(map.insert(0, std::make_shared<Connection>()));
    EXPECT_TRUE(map.insert(1, std::make_shared<Connection>()));
    first.reset();
    EXPECT_EQ(map.ids(), (std::vector<int>{0, 1}));
    map.erase(0);
    EXPECT_EQ(map.ids(), std::vector<int>{1});
    EXPECT_EQ(map.get(0), nullptr);
    map.clear();
    EXPECT_TRUE(map.ids().empty());
}

} // namespace
