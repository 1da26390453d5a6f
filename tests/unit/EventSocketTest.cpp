#include "vexa/VexaConnectionWorker.h"
#include "vexa/VexaLoop.h"
#include "vexa/VexaMessageParser.h"
#include "vexa/VexaSocketConnector.h"
#include "vexa/VexaSocketManager.h"

#include "EventTestSupport.h"
#include "ForeignPeer.h"
#include "HubRecorder.h"
#include "IoThreadHold.h"
#include "QtPrinters.h"
#include "UniqueFd.h"

#include <QTemporaryDir>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

using namespace vexa::manager;

namespace {

using namespace cn::olvexos::vexa::vexacore;
using namespace std::chrono_literals;

const std::string kCancelled = LogRecorder::line(
    LOG_ERR, "socket_connector: on_response_client_connection error value is boost::asio::error::operation_aborted.");
const std::string kParseFailed =
    LogRecorder::line(LOG_ERR, "VexaMessageParser::parse_event_data_sequence: Failed to parse events from raw string:");

std::string clipboardEvent(const std::string &content)
{
    EventSequence s;
    s.mutable_set_clipboard()->set_content(content);
    return s.SerializeAsString();
}

// A clipboard event of exactly size bytes, its content made of fill.
std::string clipboardEventOfSize(size_t size, char fill)
{
    for (size_t n = size - 10; n < size; ++n) {
        const std::string raw = clipboardEvent(std::string(n, fill));
        if (raw.size() == size)
            return raw;
    }
    throw std::logic_error("no clipboard event of that size");
}

std::string clipboardEmission(const std::string &content)
{
    return "sendClipboardInfo(\"" + content + "\")";
}

sockaddr_un address(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    return addr;
}

// What the container does: a socket of its own, connected to the path.
int connectTo(const std::string &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = address(path);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A socket bound at path; listening when listen is true. Closed by the
// caller; its file stays behind.
int bindAt(const std::string &path, bool listening)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = address(path);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) != 0
        || (listening && ::listen(fd, 4) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string &bytes)
{
    // One write per message, as the container does.
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// True when the peer has closed the connection (within the time-out).
bool closedByPeer(int fd)
{
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char byte;
    return ::recv(fd, &byte, 1, 0) == 0;
}

std::set<int> openDescriptors()
{
    std::set<int> fds;
    DIR *dir = ::opendir("/proc/self/fd");
    const int own = ::dirfd(dir);
    while (dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own)
            fds.insert(std::atoi(entry->d_name));
    }
    ::closedir(dir);
    return fds;
}

double cpuSeconds(clockid_t clock)
{
    timespec ts;
    ::clock_gettime(clock, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The CPU clock of the loop's thread, asked on that thread.
clockid_t loopThreadClock(vexa::manager::VexaLoop &loop)
{
    std::atomic<bool> known{false};
    clockid_t clock = CLOCK_PROCESS_CPUTIME_ID;
    boost::asio::post(loop.boostService(), [&] {
        ::pthread_getcpuclockid(::pthread_self(), &clock);
        known = true;
    });
    waitUntil([&] { return known.load(); });
    return clock;
}

class EventSocket : public testing::Test
{
protected:
    void SetUp() override
    {
        ensureCoreApplication();
        SignalManager::Instance();
        ASSERT_TRUE(dir.isValid());
        path = dir.path().toStdString() + "/vexa_desktop";
        loop = vexa::manager::VexaLoop::initLoop(1);
    }

    void TearDown() override
    {
        for (int fd : clients)
            ::close(fd);
        connector.reset();
        worker.reset();
        if (loop)
            loop->stopLoop();
        loop.reset();
    }

    // The manager's wiring: a worker whose factory makes one parser per
    // connection, then the connector on the path.
    void listen()
    {
        worker = std::make_shared<vexa::manager::VexaConnectionWorker>(
            loop, [this](const std::shared_ptr<vexa::manager::VexaMessageReceiver> &) {
                ++parsersMade;
                if (failNextSetUp.exchange(false))
                    throw std::runtime_error("no parser today");
                // Every line written: these tests count the units read by
                // the lines they give.
                auto unthrottled = std::make_shared<vexa::LogThrottle>(
                    [t = vexa::LogThrottle::Clock::time_point()]() mutable { return t += vexa::LogThrottle::kInterval; });
                return std::make_shared<vexa::manager::VexaMessageParser>(
                    dir.path(), [](const QUrl &) { return true; }, unthrottled);
            });
        connector = std::make_shared<vexa::manager::VexaSocketConnector>(path, loop, worker);
    }

    int connectClient()
    {
        const int fd = connectTo(path);
        if (fd >= 0)
            clients.push_back(fd);
        return fd;
    }

    std::vector<int> ids() const { return worker->connectionBox()->ids(); }

    bool waitForIds(const std::vector<int> &expected)
    {
        return waitUntil([&] { return ids() == expected; });
    }

    LogRecorder log;
    HubRecorder hub;
    QTemporaryDir dir;
    std::string path;
    std::shared_ptr<vexa::manager::VexaLoop> loop;
    std::shared_ptr<vexa::manager::VexaConnectionWorker> worker;
    std::shared_ptr<vexa::manager::VexaSocketConnector> connector;
    std::atomic<int> parsersMade{0};
    std::atomic<bool> failNextSetUp{false};
    std::vector<int> clients;
};

// ------------------------------------------------------------------ set-up

TEST_F(EventSocket, PublishesTheSocketWithMode0666AndEveryDescriptorCloseOnExec)
{
    const std::set<int> before = openDescriptors();
    const mode_t oldMask = ::umask(022);
    listen();
    ::umask(oldMask);
    loop->startLoop();
    ASSERT_GE(connectClient(), 0);
    ASSERT_TRUE(waitForIds({0}));

    struct stat info;
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0666u);

    // The loop's own descriptors, the listener and the accepted connection.
    int fresh = 0;
    for (int fd : openDescriptors()) {
        if (before.count(fd))
            continue;
        ++fresh;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    }
    EXPECT_GE(fresh, 4);
}

TEST_F(EventSocket, StaleSocketFileIsReplaced)
{
    // Left behind by a manager that has ended: bound once, nobody now.
    const int stale = bindAt(path, false);
    ASSERT_GE(stale, 0);
    ::close(stale);

    ASSERT_NO_THROW(listen());
    loop->startLoop();
    const int client = connectClient();
    ASSERT_GE(client, 0);
    ASSERT_TRUE(sendAll(client, clipboardEvent("after a restart")));
    ASSERT_TRUE(hub.waitForCount(1));
    EXPECT_EQ(hub.emissions(), std::vector<std::string>{clipboardEmission("after a restart")});
}

struct SetUpFailure
{
    const char *name;
    std::function<std::string(const std::string &dir)> prepare; // returns the path to listen on
    const char *step;
    int error;
};

TEST_F(EventSocket, SetUpFailuresAreThrownNamingTheStep)
{
    int live = -1;
    const SetUpFailure cases[] = {
        {"a live socket is kept and the bind fails",
         [&](const std::string &d) {
             live = bindAt(d + "/live", true);
             return d + "/live";
         },
         "bind", EADDRINUSE},
        {"a folder that does not exist", [](const std::string &d) { return d + "/missing/vexa_desktop"; },
         "socket folder", ENOENT},
        {"a path too long for a socket", [](const std::string &d) { return d + "/" + std::string(120, 's'); },
         "endpoint", ENAMETOOLONG},
    };
    for (const SetUpFailure &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string where = c.prepare(dir.path().toStdString());
        auto w = std::make_shared<vexa::manager::VexaConnectionWorker>(loop, nullptr);
        try {
            vexa::manager::VexaSocketConnector connector(where, loop, w);
            ADD_FAILURE() << "no exception";
        } catch (const boost::system::system_error &e) {
            EXPECT_EQ(e.code().value(), c.error) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(std::string(c.step) + ": ", 0), 0u) << e.what();
        }
    }
    // The live socket's owner still has its socket and its file.
    ASSERT_GE(live, 0);
    const int client = connectTo(dir.path().toStdString() + "/live");
    EXPECT_GE(client, 0);
    const int accepted = ::accept4(live, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(accepted, 0);
    ::close(accepted);
    ::close(client);
    ::close(live);
}

// -------------------------------------------------------------- connections

TEST_F(EventSocket, AnEventSentBeforeTheLoopStartsIsDeliveredOnceItStarts)
{
    listen();
    // The container connects and reports at once, before the manager has
    // connected its reactions.
    const int client = connectClient();
    ASSERT_GE(client, 0);
    ASSERT_TRUE(sendAll(client, clipboardEvent("early")));

    QObject reaction;
    QString received;
    QObject::connect(SignalManager::Instance(), &SignalManager::sendClipboardInfo, &reaction,
                     [&](QString content) { received = content; });
    loop->startLoop();
    EXPECT_TRUE(waitUntil([&] {
        QCoreApplication::processEvents();
        return !received.isEmpty();
    }));
    EXPECT_EQ(received, QString("early"));
}

TEST_F(EventSocket, TwoConnectionsHaveTheirOwnIdsAndParsers)
{
    listen();
    loop->startLoop();
    const int first = connectClient();
    ASSERT_TRUE(waitForIds({0}));
    const int second = connectClient();
    ASSERT_TRUE(waitForIds({0, 1}));
    EXPECT_EQ(parsersMade, 2);

    // Half a message on one connection does not spoil the other's.
    const std::string whole = clipboardEvent("from the second");
    ASSERT_TRUE(sendAll(first, clipboardEvent("from the first").substr(0, 5)));
    ASSERT_TRUE(log.waitFor(kParseFailed));
    ASSERT_TRUE(sendAll(second, whole));
    ASSERT_TRUE(hub.waitForCount(1));
    ASSERT_TRUE(sendAll(first, clipboardEvent("from the first")));
    ASSERT_TRUE(hub.waitForCount(2));
    EXPECT_EQ(hub.emissions(),
              (std::vector<std::string>{clipboardEmission("from the second"), clipboardEmission("from the first")}));
    // A chunk that did not parse left its connection open.
    EXPECT_EQ(ids(), (std::vector<int>{0, 1}));
}

TEST_F(EventSocket, ClosedConnectionLeavesAndAcceptingGoesOn)
{
    listen();
    loop->startLoop();
    const int first = connectClient();
    ASSERT_TRUE(waitForIds({0}));
    ::shutdown(first, SHUT_RDWR);
    ASSERT_TRUE(waitForIds({}));

    const int second = connectClient();
    ASSERT_TRUE(waitForIds({1}));
    ASSERT_TRUE(sendAll(second, clipboardEvent("still listening")));
    ASSERT_TRUE(hub.waitForCount(1));
    EXPECT_EQ(hub.emissions(), std::vector<std::string>{clipboardEmission("still listening")});
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(EventSocket, EachReadIsOneUnitOfAtMost8192Bytes)
{
    listen();
    loop->startLoop();
    const int client = connectClient();
    ASSERT_GE(client, 0);

    const std::string full = clipboardEventOfSize(8192, 'a');
    ASSERT_TRUE(sendAll(client, full));
    ASSERT_TRUE(hub.waitForCount(1));
    EventSequence parsed;
    ASSERT_TRUE(parsed.ParseFromString(full));
    EXPECT_EQ(hub.emissions(), std::vector<std::string>{clipboardEmission(parsed.set_clipboard().content())});

    // Longer than the buffer: two units, each rejected on its own (the
    // tail, a run of zero bytes, can never parse).
    hub.clear();
    ASSERT_TRUE(sendAll(client, clipboardEventOfSize(9000, '\0')));
    ASSERT_TRUE(log.waitFor(kParseFailed, 2));
    ASSERT_TRUE(sendAll(client, clipboardEvent("afterwards")));
    ASSERT_TRUE(hub.waitForCount(1));
    EXPECT_EQ(hub.emissions(), std::vector<std::string>{clipboardEmission("afterwards")});
    EXPECT_EQ(log.lines(), (std::vector<std::string>{kParseFailed, kParseFailed}));
}

TEST_F(EventSocket, AConnectionWhoseSetUpFailsIsClosedAndTheNextOneServed)
{
    failNextSetUp = true;
    listen();
    loop->startLoop();
    const int first = connectClient();
    // What the worker threw is caught at the loop thread's edge.
    ASSERT_TRUE(log.waitFor(
        LogRecorder::line(LOG_ERR, "boost_service_run_loop: exception caught (no parser today).")));
    EXPECT_TRUE(closedByPeer(first));

    const int second = connectClient();
    ASSERT_TRUE(waitForIds({0}));
    ASSERT_TRUE(sendAll(second, clipboardEvent("served")));
    ASSERT_TRUE(hub.waitForCount(1));
    EXPECT_EQ(hub.emissions(), std::vector<std::string>{clipboardEmission("served")});
}

// Another account that can reach the socket folder is not the container:
// it is closed before a byte of it is read, so its event reaches nobody,
// while a uid of the container's (no password entry) is served.
TEST_F(EventSocket, AnotherAccountIsClosedUnreadAndItsEventReachesNobody)
{
    ASSERT_EQ(::chmod(dir.path().toUtf8().constData(), 0755), 0);
    listen();
    loop->startLoop();

    // Its event is in before the connection may be accepted: refused at
    // once, it could not have sent it, and nothing would show whether it
    // was read.
    IoThreadHold hold(loop->boostService());
    ASSERT_TRUE(hold.held());
    ForeignPeer intruder(path, 65534, clipboardEvent("a clipboard text of its choice"));
    ASSERT_TRUE(intruder.waitUntilSent());
    hold.release();
    EXPECT_EQ(intruder.outcome(), ForeignPeer::Outcome::ClosedUnread);
    ForeignPeer container(path, 4242, clipboardEvent("from the container"), 2000);
    ASSERT_TRUE(hub.waitForCount(1));
    EXPECT_EQ(hub.emissions(), std::vector<std::string>{clipboardEmission("from the container")});
    EXPECT_EQ(parsersMade, 1);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{LogRecorder::line(
                  LOG_ERR, formatted("Refused a peer on vexa_desktop: uid 65534 (pid %d) is another account",
                                     static_cast<int>(intruder.pid())))});
}

// A peer that opens connection after connection gets no more than the cap
// of them: the rest are closed unread, one line says so, and the container's
// own connection is served throughout.
TEST_F(EventSocket, AFloodOfConnectionsStopsAtTheCapAndTheContainerIsStillServed)
{
    listen();
    loop->startLoop();
    const int container = connectClient();
    ASSERT_TRUE(waitForIds({0}));

    std::vector<vexa::UniqueFd> flood;
    for (int i = 0; i < 400; ++i)
        flood.emplace_back(connectTo(path));
    const auto closed = [&] {
        size_t n = 0;
        for (const vexa::UniqueFd &fd : flood) {
            pollfd entry{fd.get(), POLLIN, 0};
            n += ::poll(&entry, 1, 0) == 1 ? 1 : 0;
        }
        return n;
    };
    EXPECT_TRUE(waitUntil([&] { return closed() == 400 - 63; })) << closed();
    EXPECT_EQ(ids().size(), 64u);

    ASSERT_TRUE(sendAll(container, clipboardEvent("still served")));
    ASSERT_TRUE(hub.waitForCount(1));
    EXPECT_EQ(hub.emissions(), std::vector<std::string>{clipboardEmission("still served")});
    EXPECT_EQ(log.lines(), std::vector<std::string>{LogRecorder::line(
                               LOG_ERR, "Refused a connection on vexa_desktop: 64 connections are open already")});
}

// The listening socket of the connector, found among our descriptors. It is
// bound through a handle on its folder at a hidden name ending in its own
// before it is moved there, so its address ends in its name.
int listenerDescriptor(const std::string &path)
{
    const std::string name = path.substr(path.rfind('/') + 1);
    for (int fd : openDescriptors()) {
        int listening = 0;
        socklen_t size = sizeof(listening);
        sockaddr_un addr{};
        socklen_t addrSize = sizeof(addr);
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening
            && ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &addrSize) == 0
            && std::string(addr.sun_path).size() >= name.size()
            && std::string(addr.sun_path).compare(std::string(addr.sun_path).size() - name.size(), name.size(), name) == 0)
            return fd;
    }
    return -1;
}

// A listener that is shut down stays readable while every accept fails; the
// loop must not spin on it, its other work must go on, and the failure is
// said a line a second.
TEST_F(EventSocket, RepeatedAcceptErrorsBackOff)
{
    listen();
    loop->startLoop();
    const clockid_t loopClock = loopThreadClock(*loop);
    const int listener = listenerDescriptor(path);
    ASSERT_GE(listener, 0);

    ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0);
    const double cpuBefore = cpuSeconds(loopClock);
    std::this_thread::sleep_for(500ms); // the window in which the loop is watched
    const double cpuUsed = cpuSeconds(loopClock) - cpuBefore;
    EXPECT_LT(cpuUsed, 0.1);

    std::atomic<bool> ran{false};
    boost::asio::post(loop->boostService(), [&] { ran = true; });
    EXPECT_TRUE(waitUntil([&] { return ran.load(); }, 1s));
    EXPECT_EQ(log.lines(), std::vector<std::string>{LogRecorder::line(
                               LOG_ERR, "Failed to accept a connection on " + path.substr(path.rfind('/') + 1)
                                            + ": Resource temporarily unavailable")});
}

TEST_F(EventSocket, ConnectionsEndWithTheWorkerAndTheirLateReadsTouchNothing)
{
    listen();
    loop->startLoop();
    const int client = connectClient();
    ASSERT_TRUE(waitForIds({0}));

    // The reads are still armed when the manager lets go of its side.
    connector.reset();
    worker.reset();
    EXPECT_TRUE(closedByPeer(client));
    sendAll(client, clipboardEvent("too late"));
    ASSERT_TRUE(log.waitFor(kCancelled));
    loop->stopLoop();
    EXPECT_TRUE(hub.emissions().empty());
}

TEST_F(EventSocket, CancelledAcceptIsLoggedOnceAndNothingMoreIsAccepted)
{
    listen();
    loop->startLoop();
    connector.reset();
    ASSERT_TRUE(log.waitFor(kCancelled));
    EXPECT_LT(connectTo(path), 0);
    loop->stopLoop();
    EXPECT_EQ(log.lines(), std::vector<std::string>{kCancelled});
}

// -------------------------------------------------------------------- loop

TEST(EventLoop, AnExceptionFromAHandlerIsLoggedAndTheLoopGoesOn)
{
    LogRecorder log;
    auto loop = vexa::manager::VexaLoop::initLoop(1);
    std::atomic<bool> after{false};
    boost::asio::post(loop->boostService(), [] { throw std::runtime_error("handler broke"); });
    boost::asio::post(loop->boostService(), [] { throw 42; });
    boost::asio::post(loop->boostService(), [&] { after = true; });
    loop->startLoop();
    EXPECT_TRUE(waitUntil([&] { return after.load(); }));
    loop->stopLoop();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               LogRecorder::line(LOG_ERR, "boost_service_run_loop: exception caught (handler broke)."),
                               LogRecorder::line(LOG_ERR, "boost_service_run_loop: Unknown exception caught while "
                                                          "executing boost::asio::io_service."),
                           }));
}

TEST(EventLoop, StoppingFromItsOwnThreadNeitherHangsNorThrows)
{
    auto loop = vexa::manager::VexaLoop::initLoop(1);
    std::atomic<bool> stopped{false};
    std::atomic<bool> threw{false};
    boost::asio::post(loop->boostService(), [&] {
        try {
            loop->stopLoop();
        } catch (...) {
            threw = true;
        }
        stopped = true;
    });
    loop->startLoop();
    EXPECT_TRUE(waitUntil([&] { return stopped.load(); }));
    EXPECT_FALSE(threw);
    loop.reset(); // joins the thread that stopped itself
}

} // namespace
