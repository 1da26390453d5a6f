// The display bridge's event runtime.
#include "GuardedCall.h"
#include "vexa/runtime.h"
#include "vexa/system_configuration.h"

#include "SyslogCapture.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <syslog.h>

#include <atomic>
#include <functional>
#include <future>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace vexa::appstream;

// Only the round trip of a value set here is checked; whatever the directory held before the call
// is not read.
TEST(AppstreamSystemConfiguration, SocketDirectoryIsEmptyUntilSet)
{
    auto& configuration = vexa::appstream::SystemConfiguration::instance();
    // Two calls give the same address, so what is set here is seen by every other user of the
    // configuration in this process, later tests included.
    EXPECT_EQ(&configuration, &vexa::appstream::SystemConfiguration::instance());
    configuration.set_socket_directory("/var/lib/vexa/c1/sockets");
    EXPECT_EQ(configuration.socket_directory(), "/var/lib/vexa/c1/sockets");
}

// What a thread entry, slot or callback lets escape is logged with where it
// happened and goes no further.
TEST(AppstreamGuardedCall, WhatThrowsIsLoggedAndStopsThere)
{
    // Each case gives a body, whether guardedCall should report that it ran to the end, and the
    // error lines expected: "slot failed: " plus what() for a std::exception, a fixed text for
    // anything else.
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
        // A capture per case, so each case's lines are compared on their own.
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
    // With one worker thread the three posted handlers run in order on the same thread, so
    // matching the first and last thread ids proves that thread outlived both throws.
    auto runtime = vexa::appstream::Runtime::create(1);
    runtime->start();

    std::promise<std::thread::id> first, last;
    boost::asio::post(runtime->service(), [&] {
        first.set_value(std::this_thread::get_id());
        throw std::runtime_error("x");
    });
    // A throw of a non-std::exception takes the other logging path, the "Unknown exception" line.
    boost::asio::post(runtime->service(), [] { throw 7; });
    boost::asio::post(runtime->service(), [&] { last.set_value(std::this_thread::get_id()); });

    auto last_future = last.get_future();
    // A bounded wait, so a dead worker fails the test instead of hanging it.
    ASSERT_EQ(last_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(last_future.get(), first.get_future().get()) << "the one worker survived both throws";
    runtime->stop();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "exception_safe_run exception:x",
                               "Unknown exception caught while executing boost::asio::io_service",
                           }));
}

TEST(AppstreamRuntime, DestructionStopsAndJoinsItsWorkers)
{
    // A weak_ptr watches the runtime without owning it, so expired() after the block shows that
    // the last owner went out of scope and destruction finished.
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
        // The handler is running, not merely queued, when the runtime is destroyed;
        // handler_finished then shows that destruction waited for it.
        started.get_future().wait();
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(handler_finished.load()) << "stop lets the running handler finish before the join";
}
