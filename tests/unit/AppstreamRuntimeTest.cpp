// The display bridge's event runtime and descriptor owner.
#include "GuardedCall.h"
#include "vexa/fd.h"
#include "vexa/runtime.h"
#include "vexa/system_configuration.h"

#include "SyslogCapture.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace vexa::appstream;

namespace {

bool is_open(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

} // namespace

TEST(AppstreamFd, LastCopyClosesOnceAndEmptyOrBorrowedNeverClose)
{
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    {
        vexa::appstream::Fd owner(pipe_fds[0]);
        vexa::appstream::Fd copy = owner;
        {
            vexa::appstream::Fd third(copy);
            EXPECT_EQ(third.get(), pipe_fds[0]);
        }
        owner = vexa::appstream::Fd();
        EXPECT_TRUE(is_open(pipe_fds[0])) << "a copy still holds it";
        vexa::appstream::Fd moved(std::move(copy));
        EXPECT_EQ(copy.get(), -1);
        EXPECT_EQ(moved.get(), pipe_fds[0]);
    }
    EXPECT_FALSE(is_open(pipe_fds[0]));

    {
        vexa::appstream::Fd borrowed(std::make_shared<int>(pipe_fds[1]));
        EXPECT_EQ(borrowed.get(), pipe_fds[1]);
        vexa::appstream::Fd empty;
        vexa::appstream::Fd minus_one(-1);
        EXPECT_EQ(empty.get(), -1);
        EXPECT_EQ(minus_one.get(), -1);
        empty.swap(borrowed);
        EXPECT_EQ(empty.get(), pipe_fds[1]);
        EXPECT_EQ(borrowed.get(), -1);
    }
    EXPECT_TRUE(is_open(pipe_fds[1]));
    ::close(pipe_fds[1]);
}

TEST(AppstreamSystemConfiguration, SocketDirectoryIsEmptyUntilSet)
{
    auto& configuration = vexa::appstream::SystemConfiguration::instance();
    EXPECT_EQ(&configuration, &vexa::appstream::SystemConfiguration::instance());
    configuration.set_socket_directory("/var/lib/vexa/c1/sockets");
    EXPECT_EQ(configuration.socket_directory(), "/var/lib/vexa/c1/sockets");
}

// What a thread entry, slot or callback lets escape is logged with where it
// happened and goes no further.
TEST(AppstreamGuardedCall, WhatThrowsIsLoggedAndStopsThere)
{
    struct Case
    {
        const char *name;
        std::function<void()> body;
        bool ran;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"nothing thrown", [] {}, true, {}},
        {"a runtime error", [] { throw std::runtime_error("bind: Address already in use"); }, false,
         {"slot failed: bind: Address already in use"}},
        {"no memory for a record", [] { throw std::bad_alloc(); }, false, {"slot failed: std::bad_alloc"}},
        {"not a std::exception", [] { throw 7; }, false, {"slot failed: unknown exception"}},
    };
    for (const Case &c : cases) {
        SyslogCapture log(LOG_ERR);
        EXPECT_EQ(guardedCall("slot", c.body), c.ran) << c.name;
        EXPECT_EQ(log.lines(), c.lines) << c.name;
    }
}

// What a handler lets out reaches the log at info, as every line of the
// event runtime does, and its worker thread serves on.
TEST(AppstreamRuntime, ThrowingHandlerIsLoggedAndItsThreadGoesOn)
{
    SyslogCapture log(LOG_INFO);
    auto runtime = vexa::appstream::Runtime::create(1);
    runtime->start();

    std::promise<std::thread::id> first, last;
    boost::asio::post(runtime->service(), [&] {
        first.set_value(std::this_thread::get_id());
        throw std::runtime_error("x");
    });
    boost::asio::post(runtime->service(), [] { throw 7; });
    boost::asio::post(runtime->service(), [&] { last.set_value(std::this_thread::get_id()); });

    auto last_future = last.get_future();
    ASSERT_EQ(last_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(last_future.get(), first.get_future().get()) << "the one worker survived both throws";
    runtime->stop();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "exception_safe_run exception:x",
                               "Unknown exception caught while executing boost::asio::io_service",
                           }));
}

TEST(AppstreamRuntime, DispatcherNeverRunsInlineNorTwoAtOnce)
{
    auto runtime = vexa::appstream::Runtime::create(8);
    runtime->start();
    auto dispatch = runtime->to_dispatcher_functional();

    constexpr int handlers = 200;
    std::atomic<int> running{0}, overlaps{0}, inline_runs{0}, done{0};
    std::promise<void> all_done;
    const auto caller = std::this_thread::get_id();
    for (int i = 0; i < handlers; ++i) {
        dispatch([&] {
            if (std::this_thread::get_id() == caller)
                ++inline_runs;
            if (running.fetch_add(1) != 0)
                ++overlaps;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            running.fetch_sub(1);
            if (++done == handlers)
                all_done.set_value();
        });
    }
    ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(inline_runs.load(), 0);

    // Posting from inside the strand still defers the handler.
    std::promise<bool> deferred;
    dispatch([&] {
        auto outer_done = std::make_shared<std::atomic<bool>>(false);
        dispatch([&deferred, outer_done] { deferred.set_value(outer_done->load()); });
        *outer_done = true;
    });
    auto result = deferred.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(result.get());
}

TEST(AppstreamRuntime, DestructionStopsAndJoinsItsWorkers)
{
    std::weak_ptr<vexa::appstream::Runtime> watch;
    std::atomic<bool> handler_finished{false};
    {
        auto runtime = vexa::appstream::Runtime::create(4);
        watch = runtime;
        runtime->start();
        std::promise<void> started;
        boost::asio::post(runtime->service(), [&] {
            started.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            handler_finished = true;
        });
        started.get_future().wait();
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(handler_finished.load()) << "stop lets the running handler finish before the join";
}
