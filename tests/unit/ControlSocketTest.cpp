// The plain socket functions and the two blocking control servers, over real
// sockets in a temporary folder.
#include "ControlSocket.h"
#include "PropTcpServer.h"
#include "SocketManager.h"
#include "vexa/graphics/LayerComposer.h"

#include "wire/BoBufferRecord.h"
#include "wire/ControlRecords.h"

#include "FakeBoServer.h"
#include "FdAnswer.h"
#include "FileChecks.h"
#include "PlainSockets.h"
#include "SyslogCapture.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vexa::appstream;

using namespace vexa::wire;

namespace {

// Polls every 5 ms until the deadline. It checks one last time after the deadline so that a
// condition becoming true just at the end still counts.
bool waitFor(const std::function<bool()> &condition, int ms = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

std::string pathIn(const QTemporaryDir &dir, const char *name)
{
    return dir.path().toStdString() + "/" + name;
}

// The 1 MiB record exceeds what a socket buffer holds, so write_fully only finishes if the reader
// thread drains the other end at the same time. The byte pattern i * 7 exposes chunks that arrive
// out of place.
TEST(ControlSocket, WriteFullySendsEveryByteOrFailsWithoutSignal)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // More than a socket buffer holds: the write goes on while the peer reads.
    std::vector<uint8_t> record(1 << 20);
    for (size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> got(record.size());
    std::thread reader([&] { EXPECT_TRUE(plainsockets::readWhole(pair[1], got.data(), got.size())); });
    EXPECT_EQ(write_fully(pair[0], record.data(), record.size()), 0);
    reader.join();
    EXPECT_EQ(got, record);
    // A zero-length write succeeds at once with nothing sent.
    EXPECT_EQ(write_fully(pair[0], record.data(), 0), 0);
    // A peer that is gone gets no SIGPIPE, only a failure.
    close(pair[1]);
    EXPECT_EQ(write_fully(pair[0], record.data(), 1), -1);
    close(pair[0]);
}

// With a valid descriptor, send_fd sends the two status bytes 0, 0 and passes the descriptor
// alongside. The received descriptor must reach the same pipe, checked by writing 'z' through it
// and reading from the pipe's other end.
TEST(ControlSocket, SendFdCarriesADescriptorOrANonZeroStatus)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    ASSERT_EQ(send_fd(pair[0], pipeFds[1]), 0);
    FdAnswer answer = receiveFdAnswer(pair[1]);
    EXPECT_EQ(answer.bytes, (std::vector<uint8_t>{0, 0}));
    ASSERT_GE(answer.fd.get(), 0);
    ASSERT_EQ(write(answer.fd.get(), "z", 1), 1);
    char c = 0;
    ASSERT_EQ(read(pipeFds[0], &c, 1), 1);
    EXPECT_EQ(c, 'z');
    // The received descriptor is closed before the pipe's own ends.
    answer.fd.reset();
    close(pipeFds[0]);
    close(pipeFds[1]);

    const struct
    {
        int value;
        uint8_t status;
    } failures[] = {{-1, 1}, {-22, 22}, {-255, 255}, {-256, 1}, {-257, 1}, {INT_MIN, 1}};
    for (const auto &failure : failures) {
        SCOPED_TRACE(failure.value);
        ASSERT_EQ(send_fd(pair[0], failure.value), 0);
        answer = receiveFdAnswer(pair[1]);
        EXPECT_EQ(answer.bytes, (std::vector<uint8_t>{0, failure.status}));
        EXPECT_EQ(answer.fd.get(), -1);
    }
    close(pair[0]);
    close(pair[1]);
    // A peer that is gone gets no SIGPIPE, only a failure.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    close(pair[1]);
    EXPECT_EQ(send_fd(pair[0], -1), -1);
    close(pair[0]);
}

// A "bo" server: counts the connections made to it. Connects have completed
// once the bridge acted on the commands that follow them, so pending ones are
// taken up here when asked, without a thread of its own.
struct BoServer
{
    // Backlog 4 is enough for the connects the tests make. The non-blocking listener lets count()
    // drain pending connects and stop once none is waiting.
    explicit BoServer(const std::string &path)
        : listenFd(plainsockets::listenAt(path, 4))
    {
        fcntl(listenFd, F_SETFL, fcntl(listenFd, F_GETFL) | O_NONBLOCK);
    }
    // Closes the listener and every connection count() took up.
    ~BoServer()
    {
        close(listenFd);
        for (int fd : accepted)
            close(fd);
    }
    // Accepts every connect pending right now and returns the total taken so far, so a connect is
    // counted whenever count() is next called.
    size_t count()
    {
        for (int fd; (fd = plainsockets::acceptFrom(listenFd)) >= 0;)
            accepted.push_back(fd);
        return accepted.size();
    }
    int listenFd;
    std::vector<int> accepted;
};

class FrontControl : public ::testing::Test
{
protected:
    // Signals from the server thread are recorded as strings under the mutex, for the test thread
    // to compare. SetUp returns only once the vexa_front_control socket file exists in the
    // temporary folder.
    void SetUp() override
    {
        manager = std::make_unique<SocketManager>(dir.path());
        QObject::connect(manager.get(), &SocketManager::requestSendMouseEvent, [this](int t, int x, int y, int s) {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back("mouse " + std::to_string(t) + " " + std::to_string(x) + " " + std::to_string(y) + " "
                             + std::to_string(s));
        });
        QObject::connect(manager.get(), &SocketManager::requestWakeupWindow, [this] {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back("wakeup");
        });
        server = std::thread(runFrontControlServer, manager.get());
        ASSERT_TRUE(waitFor([&] { return access(pathIn(dir, "vexa_front_control").c_str(), F_OK) == 0; }));
    }
    // stop() comes before join(): join waits for runFrontControlServer to return, and stop() is
    // what the tests count on to end it.
    void TearDown() override
    {
        manager->stop();
        server.join();
    }
    // Retries for up to 5 s because the server may not be listening yet. Returns -1 if no connect
    // succeeded, which callers assert on.
    int connectClient()
    {
        int fd = -1;
        waitFor([&] { return (fd = plainsockets::connectTo(pathIn(dir, "vexa_front_control"))) >= 0; });
        return fd;
    }
    // Builds a zeroed command, copies in name and path cut to their field sizes, and writes the
    // whole encoded record. Any failed write fails the test.
    void sendCommand(int fd, int32_t command, int a0 = 0, int a1 = 0, int a2 = 0, int a3 = 0,
                     const std::string &name = {}, const std::string &path = {})
    {
        FrontControlCommand c{};
        c.command = command;
        c.a0 = a0;
        c.a1 = a1;
        c.a2 = a2;
        c.a3 = a3;
        // The record is zeroed; a text of the field's full size has no NUL.
        memcpy(c.name, name.data(), std::min(name.size(), sizeof(c.name)));
        memcpy(c.path, path.data(), std::min(path.size(), sizeof(c.path)));
        uint8_t bytes[FrontControlCommand::kSize];
        encodeFrontControlCommand(c, bytes);
        ASSERT_EQ(write_fully(fd, bytes, sizeof(bytes)), 0);
    }
    // Returns a copy taken under the lock, so callers compare against a snapshot while the server
    // thread may still be appending.
    std::vector<std::string> seen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

    // dir is declared first and so destroyed last, after the manager whose socket lives inside it.
    QTemporaryDir dir;
    std::unique_ptr<SocketManager> manager;
    std::thread server;
    std::mutex mutex;
    std::vector<std::string> events;
};

// Command 4 becomes a mouse signal with a0 to a3, and command 5 becomes a wakeup. Command 2
// produces nothing. The mouse command sent after it still arrives intact, which shows command 2's
// full record was consumed.
TEST_F(FrontControl, CommandsBecomeSignalsAndOthersAreReadWholeAndIgnored)
{
    const int fd = connectClient();
    ASSERT_GE(fd, 0);
    sendCommand(fd, 4, 1, 100, 200, 3);
    sendCommand(fd, 2, 9, 9, 9, 9);
    sendCommand(fd, 5);
    sendCommand(fd, 4, 2, 5, 6, 0);
    ASSERT_TRUE(waitFor([&] { return seen().size() == 3; }));
    EXPECT_EQ(seen(), (std::vector<std::string>{"mouse 1 100 200 3", "wakeup", "mouse 2 5 6 0"}));
    close(fd);
}

// Command 5 acts as a marker. Commands on one connection are handled in order, so once its wakeup
// is seen, both command 1s have been handled. Only one connect reached the server, so a second
// command 1 from the same client does not connect again.
TEST_F(FrontControl, FrameBufferServerIsConnectedOncePerClientConnection)
{
    const std::string boPath = pathIn(dir, "bo");
    BoServer bo(boPath);
    int fd = connectClient();
    ASSERT_GE(fd, 0);
    sendCommand(fd, 1, 0, 0, 0, 0, "first", boPath);
    sendCommand(fd, 1, 0, 0, 0, 0, "second", boPath);
    sendCommand(fd, 5);
    ASSERT_TRUE(waitFor([&] { return seen().size() == 1; }));
    EXPECT_EQ(bo.count(), 1u);
    EXPECT_GE(manager->frameBufferFd(), 0);
    EXPECT_TRUE(closeOnExec(manager->frameBufferFd()));

    // A lost client takes the frame-buffer connection with it; the next
    // client's command 1 connects anew.
    close(fd);
    ASSERT_TRUE(waitFor([&] { return manager->frameBufferFd() < 0; }));
    fd = connectClient();
    ASSERT_GE(fd, 0);
    sendCommand(fd, 1, 0, 0, 0, 0, "third", boPath);
    ASSERT_TRUE(waitFor([&] { return bo.count() == 2; }));
    close(fd);
}

// A frame-buffer server that went away makes the next post's write fail; the
// dead connection must go with it, so that the server the client names next
// is connected and the post after that reaches it.
TEST_F(FrontControl, AFrameBufferServerThatLeftIsReplacedByTheNextOneNamed)
{
    // accepted holds the reply bytes for status 1, and record is the bytes a post of {7, 720,
    // 1280, 736, 4} is expected to send.
    const auto one = vexa::wire::encodeBoBufferReply(1);
    const Bytes accepted(one.begin(), one.end());
    const auto record = vexa::wire::encodeBoBufferRecord({7, 720, 1280, 736, 4});
    vexa::appstream::graphics::LayerComposer composer(nullptr, manager.get(), nullptr);
    const int fd = connectClient();
    ASSERT_GE(fd, 0);
    {
        FakeBoServer first(pathIn(dir, "bo1"), {accepted}, /*holdOpen=*/true);
        sendCommand(fd, 1, 0, 0, 0, 0, "first", pathIn(dir, "bo1"));
        ASSERT_TRUE(waitFor([&] { return manager->frameBufferFd() >= 0; }));
        EXPECT_EQ(composer.post_bo_buffer(7, 720, 1280, 736, 4), 1);
    } // the first server closes its end
    // The post after the server left returns 0 and leaves the manager with no frame-buffer
    // descriptor.
    EXPECT_EQ(composer.post_bo_buffer(7, 720, 1280, 736, 4), 0);
    EXPECT_EQ(manager->frameBufferFd(), -1);

    FakeBoServer second(pathIn(dir, "bo2"), {accepted}, /*holdOpen=*/true);
    sendCommand(fd, 1, 0, 0, 0, 0, "second", pathIn(dir, "bo2"));
    ASSERT_TRUE(waitFor([&] { return manager->frameBufferFd() >= 0; }));
    EXPECT_EQ(composer.post_bo_buffer(7, 720, 1280, 736, 4), 1);
    // The second server received exactly one record, the post made after it was connected.
    EXPECT_EQ(second.records(), std::vector<Bytes>{Bytes(record.begin(), record.end())});
    close(fd);
}

// A frame-buffer server whose backlog is full does not take the connect;
// the front-control thread does not wait for it, and another client's
// commands are carried out meanwhile.
TEST_F(FrontControl, AFrameBufferServerWithAFullBacklogHoldsUpNobody)
{
    // A listener with backlog 0 whose queue is already taken by the filler's non-blocking connect,
    // so a further connect to it is not taken up.
    const std::string boPath = pathIn(dir, "bo");
    const int bo = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf keeps the path inside sun_path and always ends it with a zero.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", boPath.c_str());
    ASSERT_EQ(bind(bo, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(bo, 0), 0);
    const int filler = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

    const int naming = connectClient();
    const int other = connectClient();
    ASSERT_GE(naming, 0);
    ASSERT_GE(other, 0);
    sendCommand(naming, 1, 0, 0, 0, 0, "app", boPath);
    const auto start = std::chrono::steady_clock::now();
    sendCommand(other, 5);
    ASSERT_TRUE(waitFor([&] { return seen().size() == 1; }));
    // The other client's wakeup must arrive within 2 s even though the naming client's connect is
    // still stuck.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(manager->frameBufferFd(), -1);
    close(naming);
    close(other);
    close(filler);
    close(bo);
}

// A frame-buffer server that takes a post and never answers holds the
// composer's thread for the post's bound, and nobody else: not the
// front-control thread when another client names a server (it asks whether
// a connection is made) nor when the client that named it hangs up (the
// connection is closed); the other clients' commands are carried out
// meanwhile. The failed post closes its own connection, never one made
// after it began.
TEST_F(FrontControl, AFrameBufferServerThatNeverAnswersHoldsUpNobody)
{
    // Each case starts a post to a server that never replies, then acts while the post is blocked.
    // connectedAfter is whether a frame-buffer connection exists once the post has given up.
    enum class Act { AnotherNamesAServer, NamerHangsUp, NamerHangsUpAndAnotherNamesANewServer };
    struct Case
    {
        const char *name;
        Act act;
        bool connectedAfter; // once the post failed
    };
    const Case cases[] = {
        {"another client names a server", Act::AnotherNamesAServer, false},
        {"the client that named it hangs up", Act::NamerHangsUp, false},
        {"it hangs up and another names a new server", Act::NamerHangsUpAndAnotherNamesANewServer, true},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        // Each round gets its own socket paths, so servers from earlier rounds cannot collide with
        // this one.
        const std::string boPath = pathIn(dir, ("bo" + std::to_string(round)).c_str());
        const std::string newPath = pathIn(dir, ("new" + std::to_string(round)).c_str());
        // Both fake servers are given no replies and keep their connections open, so a post to
        // either one waits until its bound runs out.
        FakeBoServer silent(boPath, {}, /*holdOpen=*/true);
        FakeBoServer fresh(newPath, {}, /*holdOpen=*/true);
        const int naming = connectClient();
        const int other = connectClient();
        ASSERT_GE(naming, 0);
        ASSERT_GE(other, 0);
        sendCommand(naming, 1, 0, 0, 0, 0, "app", boPath);
        ASSERT_TRUE(waitFor([&] { return manager->frameBufferFd() >= 0; }));
        vexa::appstream::graphics::LayerComposer composer(nullptr, manager.get(), nullptr);
        std::thread posting([&] { composer.post_bo_buffer(7, 720, 1280, 736, 4); });
        // The posting thread is known to be blocked inside the post once the silent server holds
        // the record.
        ASSERT_TRUE(waitFor([&] { return silent.records().size() == 1; }));

        const auto start = std::chrono::steady_clock::now();
        if (c.act == Act::AnotherNamesAServer) {
            sendCommand(other, 1, 0, 0, 0, 0, "other", newPath);
        } else {
            close(naming);
            EXPECT_TRUE(waitFor([&] { return manager->frameBufferFd() < 0; }, 1000));
            if (c.act == Act::NamerHangsUpAndAnotherNamesANewServer)
                sendCommand(other, 1, 0, 0, 0, 0, "other", newPath);
        }
        sendCommand(other, 5);
        EXPECT_TRUE(waitFor([&] { return seen().size() == 1; }, 1000));
        // The wakeup is timed from the action, so any wait on the blocked post would push it past
        // 1 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        // Returns only once the post's own bound has run out.
        posting.join();
        // Only in the third case does a connection made after the post began remain. The failed
        // post closed only the connection it had started on.
        EXPECT_EQ(manager->frameBufferFd() >= 0, c.connectedAfter);
        if (c.act == Act::AnotherNamesAServer)
            close(naming);
        close(other);
        // The next round's clients start with no frame-buffer connection.
        ASSERT_TRUE(waitFor([&] { return manager->frameBufferFd() < 0; }));
        // The server thread may still append events, so clearing takes the lock. Each round
        // expects exactly one event.
        std::lock_guard<std::mutex> lock(mutex);
        events.clear();
    }
}

TEST_F(FrontControl, UnreachableOrOverlongFrameBufferPathLeavesNoConnection)
{
    const int fd = connectClient();
    ASSERT_GE(fd, 0);
    sendCommand(fd, 1, 0, 0, 0, 0, "n", pathIn(dir, "nobody-listens"));
    // "/" plus 126 characters is 127 bytes, and with its terminator that is more than
    // sockaddr_un's sun_path holds on Linux, so no connect is made.
    sendCommand(fd, 1, 0, 0, 0, 0, "n", "/" + std::string(126, 'x'));
    sendCommand(fd, 5);
    ASSERT_TRUE(waitFor([&] { return seen().size() == 1; }));
    EXPECT_EQ(manager->frameBufferFd(), -1);
    close(fd);
}

// Each full record written to vexa_set_prop becomes one setPropRequest. A client that leaves
// partway through a record causes no signal, and the server goes on to the next client.
TEST(PropServer, EachRecordBecomesOneKeyAndValue)
{
    QTemporaryDir dir;
    PropTcpServer server(dir.path());
    std::mutex mutex;
    std::vector<std::pair<QString, QString>> got;
    QObject::connect(&server, &PropTcpServer::setPropRequest, [&](QString key, QString value) {
        std::lock_guard<std::mutex> lock(mutex);
        got.emplace_back(key, value);
    });
    std::thread thread(runSetPropServer, &server);
    const std::string path = pathIn(dir, "vexa_set_prop");
    int fd = -1;
    ASSERT_TRUE(waitFor([&] { return (fd = plainsockets::connectTo(path)) >= 0; }));

    const std::string longKey(32, 'k');
    // The value's bytes are UTF-8 and are expected back decoded, as checked at the end.
    const std::string value = "wert \xc3\xa4";
    PropRecord records[2] = {};
    // The key fills all 32 bytes of its field with no zero byte, and must still arrive whole.
    memcpy(records[0].key, longKey.data(), 32);
    memcpy(records[0].value, value.data(), value.size());
    strcpy(records[1].key, "persist.a");
    for (const PropRecord &record : records) {
        uint8_t bytes[PropRecord::kSize];
        encodePropRecord(record, bytes);
        ASSERT_EQ(write_fully(fd, bytes, sizeof(bytes)), 0);
    }
    // Half a record, then the peer goes: nothing more is emitted, and the
    // server takes the next client.
    ASSERT_EQ(write_fully(fd, "abc", 3), 0);
    close(fd);
    // The first two records are waited for before reconnecting, so the third one arriving shows
    // the server took a new client after the half record.
    ASSERT_TRUE(waitFor([&] { std::lock_guard<std::mutex> l(mutex); return got.size() == 2; }));
    ASSERT_TRUE(waitFor([&] { return (fd = plainsockets::connectTo(path)) >= 0; }));
    PropRecord third{};
    strcpy(third.key, "k3");
    uint8_t bytes[PropRecord::kSize];
    encodePropRecord(third, bytes);
    ASSERT_EQ(write_fully(fd, bytes, sizeof(bytes)), 0);
    ASSERT_TRUE(waitFor([&] { std::lock_guard<std::mutex> l(mutex); return got.size() == 3; }));
    close(fd);
    // The server is stopped only after the last client closed, and the thread is joined before got
    // is read without the lock.
    server.stop();
    thread.join();

    EXPECT_EQ(got[0].first, QString::fromStdString(longKey));
    EXPECT_EQ(got[0].second, QString::fromUtf8("wert ä"));
    EXPECT_EQ(got[1].first, "persist.a");
    EXPECT_EQ(got[1].second, "");
    EXPECT_EQ(got[2].first, "k3");
}

// initServer returns the listening descriptor. A second server publishing on the same path gets
// it, and a new connect reaches that second listener.
TEST(PropServer, ASecondServerOnTheSamePathTakesItOver)
{
    QTemporaryDir dir;
    PropTcpServer first(dir.path());
    ASSERT_GE(first.initServer("vexa_set_prop"), 0);
    PropTcpServer second(dir.path());
    const int listener = second.initServer("vexa_set_prop");
    ASSERT_GE(listener, 0);
    const int fd = plainsockets::connectTo(pathIn(dir, "vexa_set_prop"));
    ASSERT_GE(fd, 0);
    const int accepted = plainsockets::acceptFrom(listener);
    EXPECT_GE(accepted, 0);
    close(accepted);
    close(fd);
}

// In a folder that does not exist, runSetPropServer returns without a stop() call, so the join
// finishes. It logs exactly these two error lines.
TEST(PropServer, NoFolderNoServer)
{
    SyslogCapture log(LOG_ERR);
    PropTcpServer server(QStringLiteral("/nonexistent-vexa-folder"));
    std::thread thread(runSetPropServer, &server);
    thread.join();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "ControlServer: Cannot publish vexa_set_prop in /nonexistent-vexa-folder: No such file or "
                               "directory.",
                               "InteractCommunicator: Failed to initialize server for socket vexa_set_prop."}));
}

} // namespace
