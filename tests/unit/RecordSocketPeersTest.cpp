// The display bridge's three record sockets (front control, properties,
// window control) against peers that misbehave: another account, records
// cut short, a trickle, more clients than the cap, records faster than the
// main thread takes them. Each case runs against each socket, over real
// sockets in a temporary socket folder, and a good client must be served
// within about two seconds throughout. As in the bridge, what a record
// makes the server emit reaches the main thread (here the test's) queued.
#include "PropTcpServer.h"
#include "SocketManager.h"
#include "VirtualDisplaySocketManager.h"

#include "wire/ControlRecords.h"

#include "SyslogCapture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vexa::appstream;
using namespace vexa::wire;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

namespace {

QCoreApplication &app()
{
    static int argc = 1;
    static char name[] = "record-socket-peers-test";
    static char *argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

// Waits, the main thread taking what the servers sent it meanwhile.
bool waitFor(const std::function<bool()> &condition, int ms = 5000)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
        QCoreApplication::processEvents();
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    QCoreApplication::processEvents();
    return condition();
}

// One of the three servers, serving in `folder`; counts the good records it
// carried out, as the main thread gets them.
class Served
{
public:
    virtual ~Served() = default;
    int count() const { return m_count; }

protected:
    void note() { ++m_count; }
    // Stands for the hub: lives in the main thread.
    QObject m_hub;

private:
    std::atomic<int> m_count{0};
};

class FrontControlServed : public Served
{
public:
    explicit FrontControlServed(const QString &folder)
        : m_manager(folder)
    {
        QObject::connect(&m_manager, &SocketManager::requestWakeupWindow, &m_hub, [this] { note(); },
                         Qt::QueuedConnection);
        m_thread = std::thread(runFrontControlServer, &m_manager);
    }
    ~FrontControlServed() override
    {
        m_manager.stop();
        m_thread.join();
    }

private:
    SocketManager m_manager;
    std::thread m_thread;
};

class PropServed : public Served
{
public:
    explicit PropServed(const QString &folder)
        : m_server(folder)
    {
        QObject::connect(&m_server, &PropTcpServer::setPropRequest, &m_hub, [this](QString, QString) { note(); },
                         Qt::QueuedConnection);
        m_thread = std::thread(runSetPropServer, &m_server);
    }
    ~PropServed() override
    {
        m_server.stop();
        m_thread.join();
    }

private:
    PropTcpServer m_server;
    std::thread m_thread;
};

class WindowControlServed : public Served
{
public:
    explicit WindowControlServed(const QString &folder)
        : m_manager(folder)
    {
        m_manager.onFocusWindowIdSet("focus_window", R"({"winId": 1})");
        QObject::connect(&m_manager, &VirtualDisplaySocketManager::requestSendMouseEvent, &m_hub,
                         [this](int, int, int, int) { note(); }, Qt::QueuedConnection);
        m_manager.run();
    }

private:
    VirtualDisplaySocketManager m_manager;
};

Bytes frontControlWakeup()
{
    FrontControlCommand command{};
    command.command = FrontControlCommand::kWakeup;
    Bytes bytes(FrontControlCommand::kSize);
    encodeFrontControlCommand(command, bytes.data());
    return bytes;
}

Bytes property()
{
    PropRecord record{};
    std::strcpy(record.key, "persist.k");
    Bytes bytes(PropRecord::kSize);
    encodePropRecord(record, bytes.data());
    return bytes;
}

Bytes mouseOnDisplay1()
{
    WindowControlRecord record{};
    record.command = WindowControlRecord::CONTROL_MOUSE_EVENT;
    record.id = 1;
    Bytes bytes(WindowControlRecord::kSize);
    encodeWindowControlRecord(record, bytes.data());
    return bytes;
}

struct Socket
{
    const char *name;
    std::function<std::unique_ptr<Served>(const QString &folder)> serve;
    Bytes (*goodRecord)();
    int cap;
    // What a peer dropped for a record cut short makes the server log.
    int cutShortPriority;
    const char *cutShortLine;
    const char *capLine;
};

const Socket kSockets[] = {
    {"vexa_front_control", [](const QString &f) { return std::make_unique<FrontControlServed>(f); },
     frontControlWakeup, 8, LOG_WARNING,
     "SocketManager try_read_fully: read_fully failed, stream-server may have disconnected.",
     "Refused a connection on vexa_front_control: 8 connections are open already"},
    {"vexa_set_prop", [](const QString &f) { return std::make_unique<PropServed>(f); }, property, 8, LOG_ERR,
     "PropTcpServer: A vexa_set_prop client sent part of a record and then nothing for 2000 ms; it is dropped.",
     "Refused a connection on vexa_set_prop: 8 connections are open already"},
    {"vexa_window_control", [](const QString &f) { return std::make_unique<WindowControlServed>(f); },
     mouseOnDisplay1, 64, LOG_ERR, "VrtualDisplaySocketManager: controlDataHandle failed to read data from client.",
     "Refused a connection on vexa_window_control: 64 connections are open already"},
};

void PrintTo(const Socket &socket, std::ostream *out)
{
    *out << socket.name;
}

class RecordSocketPeers : public ::testing::TestWithParam<Socket>
{
protected:
    void SetUp() override
    {
        app();
        ASSERT_TRUE(folder.isValid());
        // Other accounts may reach the folder, as they may the container's.
        ASSERT_EQ(chmod(folder.path().toUtf8().constData(), 0755), 0);
        path = folder.path().toStdString() + "/" + GetParam().name;
        served = GetParam().serve(folder.path());
        ASSERT_TRUE(waitFor([&] { return access(path.c_str(), F_OK) == 0; }));
    }
    void TearDown() override { served.reset(); }

    sockaddr_un address() const
    {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        return a;
    }
    int connectClient() const
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un a = address();
        if (connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    static void sendBytes(int fd, const uint8_t *data, size_t size)
    {
        ASSERT_EQ(send(fd, data, size, MSG_NOSIGNAL), static_cast<ssize_t>(size));
    }
    // Whether the server closed `fd` within `ms`.
    static bool closedWithin(int fd, int ms)
    {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, ms) != 1)
            return false;
        char byte;
        return recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
    }
    // A good client's record is carried out, and soon.
    void expectGoodClientServed()
    {
        const int before = served->count();
        const int fd = connectClient();
        ASSERT_GE(fd, 0);
        const Bytes record = GetParam().goodRecord();
        const auto start = Clock::now();
        sendBytes(fd, record.data(), record.size());
        EXPECT_TRUE(waitFor([&] { return served->count() == before + 1; }, 2000));
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
        close(fd);
    }

    QTemporaryDir folder;
    std::string path;
    std::unique_ptr<Served> served;
};

TEST_P(RecordSocketPeers, AnotherAccountIsClosedBeforeItsRecordIsRead)
{
    ASSERT_EQ(getuid(), 0u) << "the other account's peer is made by setuid()";
    SyslogCapture log(LOG_ERR);
    const Bytes record = GetParam().goodRecord();
    const sockaddr_un a = address();
    const pid_t child = fork();
    if (child == 0) {
        // Exits 0 when its record went and the server then hung up.
        if (setuid(65534) != 0)
            _exit(2);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0)
            _exit(3);
        if (send(fd, record.data(), record.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(record.size()))
            _exit(0); // already closed
        pollfd entry{fd, POLLIN, 0};
        char byte;
        _exit(poll(&entry, 1, 5000) == 1 && recv(fd, &byte, 1, 0) <= 0 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    expectGoodClientServed();
    EXPECT_EQ(served->count(), 1) << "the other account's record was carried out";
    EXPECT_EQ(log.lines(), std::vector<std::string>{formatted("Refused a peer on %s: uid 65534 (pid %d) is another account",
                                                              GetParam().name, static_cast<int>(child))});
}

// Peers that start a record and do not finish it: each is dropped about two
// seconds after its first byte, with its socket's line, and holds up
// nobody meanwhile.
TEST_P(RecordSocketPeers, UnfinishedRecordsHoldUpNobodyAndAreDroppedAfterTwoSeconds)
{
    struct Case
    {
        const char *name;
        int peers;
        bool trickle; // a byte every 300 ms, else half a record and silence
    };
    const Case cases[] = {
        {"half a record, then silence", 7, false},
        {"a byte every 300 ms", 1, true},
    };
    const Bytes record = GetParam().goodRecord();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SyslogCapture log(GetParam().cutShortPriority);
        std::vector<int> peers;
        for (int i = 0; i < c.peers; ++i) {
            peers.push_back(connectClient());
            ASSERT_GE(peers.back(), 0);
            sendBytes(peers.back(), record.data(), c.trickle ? 1 : record.size() / 2);
        }
        const auto start = Clock::now();
        std::atomic<bool> trickling{c.trickle};
        std::thread trickler([&] {
            for (size_t sent = 1; trickling && sent < record.size(); ++sent) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                send(peers[0], record.data() + sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        });
        expectGoodClientServed();
        for (int fd : peers) {
            EXPECT_TRUE(closedWithin(fd, 4000));
            EXPECT_GT(Clock::now() - start, std::chrono::milliseconds(1500)) << "dropped before its time";
            close(fd);
        }
        trickling = false;
        trickler.join();
        // Lines left out before are counted at the end of this one.
        const std::vector<std::string> lines = log.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front().rfind(GetParam().cutShortLine, 0), 0u) << lines.front();
        expectGoodClientServed();
        // The next case's line is not one a second ago.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
}

TEST_P(RecordSocketPeers, ClientsPastTheCapAreRefusedAndTheOthersServed)
{
    const Bytes record = GetParam().goodRecord();
    std::vector<int> clients;
    for (int i = 0; i < GetParam().cap; ++i) {
        clients.push_back(connectClient());
        ASSERT_GE(clients.back(), 0);
    }
    // Each is taken in before the next one comes.
    sendBytes(clients.back(), record.data(), record.size());
    ASSERT_TRUE(waitFor([&] { return served->count() == 1; }));
    SyslogCapture log(LOG_ERR);
    const int refused = connectClient();
    ASSERT_GE(refused, 0);
    EXPECT_TRUE(closedWithin(refused, 2000));
    close(refused);
    sendBytes(clients.front(), record.data(), record.size());
    EXPECT_TRUE(waitFor([&] { return served->count() == 2; }, 2000));
    EXPECT_EQ(log.lines(), std::vector<std::string>{GetParam().capLine});
    // A place that frees up takes the next client, once the server saw it go.
    close(clients.front());
    clients.erase(clients.begin());
    EXPECT_TRUE(waitFor([&] {
        const int fd = connectClient();
        send(fd, record.data(), record.size(), MSG_NOSIGNAL);
        const bool taken = waitFor([&] { return served->count() == 3; }, 200);
        close(fd);
        return taken;
    }));
    for (int fd : clients)
        close(fd);
}

// Bytes a stream socket holds that nobody reads, sent `record` at a time.
size_t socketHolds(const Bytes &record)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    size_t held = 0;
    ssize_t n;
    while ((n = send(pair[0], record.data(), record.size(), MSG_DONTWAIT | MSG_NOSIGNAL)) > 0)
        held += static_cast<size_t>(n);
    close(pair[0]);
    close(pair[1]);
    return held;
}

// A client sends faster than the main thread takes its records; here the
// main thread takes none for a while. The server reads no more of it than
// the records that may wait for the main thread, so the rest waits in the
// client's socket rather than in the bridge's memory; once the main thread
// takes them, every record the client sent is carried out.
TEST_P(RecordSocketPeers, RecordsWaitingForTheMainThreadAreBoundedAndNoneIsLost)
{
    constexpr size_t kRecords = 20000;
    const Bytes record = GetParam().goodRecord();
    Bytes all;
    for (size_t i = 0; i < kRecords; ++i)
        all.insert(all.end(), record.begin(), record.end());
    const int fd = connectClient();
    ASSERT_GE(fd, 0);
    size_t sent = 0;
    const auto pour = [&] {
        ssize_t n;
        while (sent < all.size()
               && (n = send(fd, all.data() + sent, std::min(all.size() - sent, record.size()),
                            MSG_DONTWAIT | MSG_NOSIGNAL)) > 0)
            sent += static_cast<size_t>(n);
    };
    // Until the server has stopped taking more for half a second.
    for (size_t before = SIZE_MAX; before != sent;) {
        before = sent;
        pour();
        pollfd writable{fd, POLLOUT, 0};
        poll(&writable, 1, 500);
    }
    const size_t bound = socketHolds(record) + (RecordServer::kMaxWaiting + 1) * record.size();
    EXPECT_LE(sent, bound) << "the server read " << sent / record.size() << " records the main thread had not taken";

    EXPECT_TRUE(waitFor(
        [&] {
            pour();
            return served->count() == static_cast<int>(kRecords);
        },
        30000))
        << served->count() << " of " << kRecords << " records carried out";
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Sockets, RecordSocketPeers, ::testing::ValuesIn(kSockets),
                         [](const ::testing::TestParamInfo<Socket> &info) { return std::string(info.param.name); });

} // namespace
