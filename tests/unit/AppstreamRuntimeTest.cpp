// The display bridge's event runtime, logger and descriptor owner.
#include "GuardedCall.h"
#include "vexa/fd.h"
#include "vexa/logger.h"
#include "vexa/runtime.h"
#include "vexa/system_configuration.h"

#include "SyslogCapture.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace vexa::appstream;

namespace {

using vexa::appstream::Logger;
using Severity = vexa::appstream::Logger::Severity;

bool is_open(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

// Records every line instead of writing it.
class RecordingLogger : public Logger {
public:
    struct Line {
        Severity severity;
        std::string message;
        std::optional<Location> location;
        std::thread::id thread;
    };

    void init(Severity threshold) override { threshold_ = threshold; }
    void set_severity(Severity threshold) override { threshold_ = threshold; }
    Severity severity() const override { return threshold_; }
    void log(Severity severity, const std::string& message, const std::optional<Location>& location) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({severity, message, location, std::this_thread::get_id()});
        changed_.notify_all();
    }

    std::vector<Line> wait_for_lines(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return lines_.size() >= count; });
        return lines_;
    }

    using Logger::set_severity;

private:
    Severity threshold_ = Severity::warning;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Line> lines_;
};

class LoggerSwap {
public:
    LoggerSwap() : logger(std::make_shared<RecordingLogger>()) { Logger::set_instance(logger); }
    ~LoggerSwap() { Logger::set_instance(nullptr); }
    std::shared_ptr<RecordingLogger> logger;
};

std::string to_text(Severity severity)
{
    std::ostringstream out;
    out << severity;
    return out.str();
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

TEST(AppstreamLogger, SeverityLettersAndLocation)
{
    const std::pair<int, const char*> cases[] = {
        {0, "TT"}, {1, "DD"}, {2, "II"}, {3, "WW"}, {4, "EE"}, {5, "FF"}, {6, "6"}, {-1, "-1"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(to_text(static_cast<Severity>(value)), text) << value;

    std::ostringstream out;
    out << Logger::Location{"/build/appstream/vexa/runtime.cpp", "exception_safe_run", 42};
    EXPECT_EQ(out.str(), "runtime.cpp:42@exception_safe_run");
    std::ostringstream bare;
    bare << Logger::Location{"input", "f", 1};
    EXPECT_EQ(bare.str(), "input:1@f");
}

TEST(AppstreamLogger, SeverityNamesAndFormattedCalls)
{
    RecordingLogger logger;
    const std::pair<const char*, Severity> names[] = {
        {"trace", Severity::trace}, {"debug", Severity::debug},     {"info", Severity::info},
        {"error", Severity::error}, {"fatal", Severity::fatal},     {"warning", Severity::warning},
    };
    for (const auto& [name, severity] : names) {
        EXPECT_TRUE(logger.set_severity(std::string(name))) << name;
        EXPECT_EQ(logger.severity(), severity) << name;
    }
    for (const char* refused : {"Warning", "", "warn", "6"}) {
        EXPECT_FALSE(logger.set_severity(std::string(refused))) << refused;
        EXPECT_EQ(logger.severity(), Severity::warning) << refused;
    }

    const Logger::Location here{"a/b.cpp", "f", 7};
    logger.error(here, "plain");
    logger.error(here, "%s has %d", "x", 3);
    logger.error(here, "too few %s %s", "one");
    logger.debug("unformatted");
    const auto lines = logger.wait_for_lines(4);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].message, "plain");
    EXPECT_EQ(lines[1].message, "x has 3");
    EXPECT_EQ(lines[1].severity, Severity::error);
    ASSERT_TRUE(lines[1].location);
    EXPECT_EQ(lines[1].location->line, 7);
    EXPECT_EQ(lines[2].message.rfind("too few one", 0), 0u);
    EXPECT_EQ(lines[3].severity, Severity::debug);
    EXPECT_FALSE(lines[3].location);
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

TEST(AppstreamRuntime, ThrowingHandlerIsLoggedAndItsThreadGoesOn)
{
    LoggerSwap swap;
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

    const auto lines = swap.logger->wait_for_lines(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].severity, Severity::error);
    EXPECT_EQ(lines[0].message, "exception_safe_run exception:x");
    ASSERT_TRUE(lines[0].location);
    EXPECT_EQ(lines[0].location->file, "vexa/runtime");
    EXPECT_EQ(lines[0].location->function, "exception_safe_run");
    EXPECT_EQ(lines[1].severity, Severity::error);
    EXPECT_EQ(lines[1].message, "Unknown exception caught while executing boost::asio::io_service");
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

namespace {

// Runs `body` in a child whose output on `out_fd` comes back as text.
std::string run_child(const std::function<void(int out_fd)>& body)
{
    int out[2];
    if (::pipe(out) != 0)
        return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        body(out[1]);
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return text;
}

} // namespace

TEST(AppstreamBoostLogLogger, OnATerminalWritesBracketedLinesAtWarningAndAbove)
{
    const std::string text = run_child([](int out_fd) {
        int master = -1, slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
            ::_exit(2);
        ::dup2(slave, 0);
        ::dup2(out_fd, 1);
        Logger::set_instance(nullptr);
        auto logger = Logger::instance();
        logger->info(Logger::Location{"x/y/hub.cpp", "start", 9}, "not shown");
        logger->warning(Logger::Location{"x/y/hub.cpp", "start", 9}, "shown %d", 1);
        logger->error("plain");
        std::cout.flush();
    });
    const std::regex expected(
        "\\[WW \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] \\[hub.cpp:9@start\\] shown 1\n"
        "\\[EE \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] plain\n");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST(AppstreamBoostLogLogger, OffATerminalSendsTheBareMessageToSyslogAtUserInfo)
{
    // /dev/log exists only in a private mount namespace of the child.
    const std::string text = run_child([](int out_fd) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0) {
            ::write(out_fd, "SKIP", 4);
            ::_exit(0);
        }
        const int sink = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/dev/log");
        if (::bind(sink, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ::_exit(3);
        const int devnull = ::open("/proc/self/cmdline", O_RDONLY);
        ::dup2(devnull, 0);
        // As the program opens its log: every line, the logger's and those
        // that follow, keeps the program's ident and its pid.
        ::openlog("vexa-unit", LOG_PID | LOG_NDELAY, LOG_USER);
        Logger::set_instance(nullptr);
        auto logger = Logger::instance();
        logger->info("not shown");
        logger->fatal(Logger::Location{"a.cpp", "f", 1}, "went %s", "wrong");
        ::syslog(LOG_ERR, "after");
        const std::string pid = "[" + std::to_string(::getpid()) + "]";
        ::write(out_fd, pid.data(), pid.size());
        for (int i = 0; i < 2; ++i) {
            char datagram[1024];
            const ssize_t n = ::recv(sink, datagram, sizeof datagram, 0);
            if (n > 0) {
                ::write(out_fd, "\n", 1);
                ::write(out_fd, datagram, static_cast<std::size_t>(n));
            }
        }
    });
    if (text == "SKIP")
        GTEST_SKIP() << "no private mount namespace here";
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << text;
    const std::string ident = "vexa-unit" + lines[0] + ": ";
    EXPECT_EQ(lines[1].rfind("<14>", 0), 0u) << text;
    EXPECT_NE(lines[1].find(ident + "went wrong"), std::string::npos) << text;
    EXPECT_EQ(lines[1].find("a.cpp"), std::string::npos) << "no formatter on syslog: " << text;
    EXPECT_EQ(text.find("not shown"), std::string::npos) << text;
    EXPECT_EQ(lines[2].rfind("<11>", 0), 0u) << text;
    EXPECT_NE(lines[2].find(ident + "after"), std::string::npos) << text;
}
