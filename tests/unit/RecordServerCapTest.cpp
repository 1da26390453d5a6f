// The record server at its cap while some of the connections it holds have
// hung up and it has not read their hang-up yet: their peers connected and
// closed while it read no client, because its serving thread was held up
// (as a loaded machine holds it) or because its records waited for the
// main thread. A good client that comes then takes the place of a peer that
// is gone; a live peer, or one whose bytes are still unread, keeps its
// place.
#include "RecordServer.h"

#include "NoFollow.h"
#include "UnixSocket.h"

#include "SyslogCapture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace vexa::appstream;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kRecordSize = 8;
constexpr int kCap = 8;
const char kSocketName[] = "vexa_records";

// A record whose every byte is `tag`.
std::vector<uint8_t> record(char tag)
{
    return std::vector<uint8_t>(kRecordSize, static_cast<uint8_t>(tag));
}

// A record server on a socket of its own. Held at the cap, its serving
// thread stays in its accept of the cap's last client until release(). With
// a taker, each record is handed on to the main thread, which takes them
// when the test processes its events.
class HeldServer
{
public:
    enum Hold { AtTheCap, Never };

    explicit HeldServer(Hold hold = AtTheCap, QObject *taker = nullptr)
    {
        EXPECT_TRUE(folder.isValid());
        const vexa::UniqueFd handle(vexa::nofollow::openSocketFolder(folder.path().toStdString()));
        vexa::UniqueFd listener =
            vexa::nofollow::listenSocket(handle.get(), kSocketName, vexa::unixsocket::Stale::RemoveSocket, 0600, 64);
        EXPECT_TRUE(listener.valid()) << listener.error();
        fcntl(listener.get(), F_SETFL, fcntl(listener.get(), F_GETFL) | O_NONBLOCK);

        RecordServer::Hooks hooks;
        hooks.record = [this, taker](int, const uint8_t *bytes) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                tags.push_back(static_cast<char>(bytes[0]));
            }
            if (taker) {
                server->handedOn(taker);
            }
            return true;
        };
        hooks.lost = [this](int, RecordServer::Loss loss) {
            std::lock_guard<std::mutex> lock(mutex);
            losses.push_back(loss);
        };
        hooks.accepted = [this, hold](int) {
            std::unique_lock<std::mutex> lock(mutex);
            if (++accepted == kCap && hold == AtTheCap)
                changed.wait(lock, [this] { return released; });
        };
        server = std::make_unique<RecordServer>(kSocketName, kRecordSize, kCap, hooks);
        server->adopt(std::move(listener));
        thread = std::thread([this] { server->serve(); });
    }
    ~HeldServer()
    {
        release();
        server->stop();
        thread.join();
        for (int fd : open)
            close(fd);
    }

    int connectClient()
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s/%s", folder.path().toUtf8().constData(), kSocketName);
        EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a), 0) << strerror(errno);
        open.push_back(fd);
        return fd;
    }
    void hangUp(int fd)
    {
        close(fd);
        open.erase(std::find(open.begin(), open.end(), fd));
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    // Waits until `condition` holds, at most `ms`.
    template <typename Condition>
    static bool waitFor(Condition condition, int ms = 2000)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (!condition()) {
            if (Clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Records carried out with `tag`, losses (of the kind `loss`), clients
    // accepted so far.
    long records(char tag)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::count(tags.begin(), tags.end(), tag);
    }
    long lost(RecordServer::Loss loss)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::count(losses.begin(), losses.end(), loss);
    }
    long lost()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<long>(losses.size());
    }
    int acceptedSoFar()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return accepted;
    }

private:
    QTemporaryDir folder;
    std::unique_ptr<RecordServer> server;
    std::thread thread;
    std::vector<int> open;

    std::mutex mutex;
    std::condition_variable changed; // tells of release()
    int accepted = 0;
    bool released = false;
    std::vector<char> tags;
    std::vector<RecordServer::Loss> losses;
};

void sendBytes(int fd, const std::vector<uint8_t> &bytes, size_t size)
{
    ASSERT_EQ(send(fd, bytes.data(), size, MSG_NOSIGNAL), static_cast<ssize_t>(size));
}

// Whether the server closed `fd` within `ms`.
bool closedWithin(int fd, int ms)
{
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, ms) != 1)
        return false;
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

TEST(RecordServerAtItsCap, APeerThatHungUpGivesItsPlaceAndNoOtherDoes)
{
    // The cap's places, by what their peers did while the server was held.
    struct Case
    {
        const char *name;
        int live;            // connected and silent
        int gone;            // hung up without a byte
        int goneAfterRecord; // sent a whole record, then hung up
        int goneAfterHalf;   // sent half a record, then hung up
        bool goodServed;     // else refused with the cap line
    };
    const Case cases[] = {
        {"every place held by a peer that hung up", 0, kCap, 0, 0, true},
        {"live peers and peers that hung up", kCap / 2, kCap / 2, 0, 0, true},
        {"one peer that hung up among live ones", kCap - 1, 1, 0, 0, true},
        {"one peer that hung up among ones whose bytes wait", 0, 1, kCap - 2, 1, true},
        {"every place held by a live peer", kCap, 0, 0, 0, false},
        {"every place held by a peer whose record waits", 0, 0, kCap, 0, false},
        {"every place held by a peer whose half record waits", 0, 0, 0, kCap, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HeldServer server;
        std::vector<int> live, gone, goneAfterRecord, goneAfterHalf;
        for (const auto &group : {std::make_pair(&live, c.live), std::make_pair(&gone, c.gone),
                                  std::make_pair(&goneAfterRecord, c.goneAfterRecord),
                                  std::make_pair(&goneAfterHalf, c.goneAfterHalf)}) {
            for (int i = 0; i < group.second; ++i)
                group.first->push_back(server.connectClient());
        }
        ASSERT_TRUE(server.waitFor([&] { return server.acceptedSoFar() == kCap; }));
        // The serving thread stays in its last accept meanwhile.
        for (int fd : goneAfterRecord)
            sendBytes(fd, record('R'), kRecordSize);
        for (int fd : goneAfterHalf)
            sendBytes(fd, record('H'), kRecordSize / 2);
        for (const auto *group : {&gone, &goneAfterRecord, &goneAfterHalf}) {
            for (int fd : *group)
                server.hangUp(fd);
        }
        SyslogCapture log(LOG_ERR);
        const int good = server.connectClient();
        sendBytes(good, record('G'), kRecordSize);
        const auto start = Clock::now();
        server.release();

        if (c.goodServed) {
            EXPECT_TRUE(server.waitFor([&] { return server.records('G') == 1; })) << "the good client was not served";
            EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
            EXPECT_FALSE(closedWithin(good, 0)) << "the good client was closed";
        } else {
            EXPECT_TRUE(closedWithin(good, 2000)) << "a client past the cap was kept";
        }
        // What a peer sent before it hung up is carried out, and each that
        // hung up is gone.
        EXPECT_TRUE(server.waitFor([&] {
            return server.records('R') == c.goneAfterRecord && server.lost() == c.gone + c.goneAfterRecord + c.goneAfterHalf;
        }));
        EXPECT_EQ(server.lost(RecordServer::Loss::CutShort), c.goneAfterHalf);
        // Live peers keep their places and are served.
        for (int fd : live) {
            EXPECT_FALSE(closedWithin(fd, 0)) << "a live peer was closed";
            sendBytes(fd, record('L'), kRecordSize);
        }
        EXPECT_TRUE(server.waitFor([&] { return server.records('L') == c.live; }));
        EXPECT_EQ(server.records('G'), c.goodServed ? 1 : 0);
        const std::vector<std::string> expected = c.goodServed
            ? std::vector<std::string>{}
            : std::vector<std::string>{"Refused a connection on vexa_records: 8 connections are open already"};
        EXPECT_EQ(log.lines(), expected);
    }
}

// Records handed on faster than the main thread takes them hold the reading
// of every client; meanwhile a connect-and-close churn fills the cap with
// peers whose hang-up is not read. A good client still gets a place, and
// its record is carried out once the main thread catches up.
TEST(RecordServerAtItsCap, PeersThatHungUpWhileReadingWasHeldGiveTheirPlaces)
{
    static int argc = 1;
    static char name[] = "record-server-test";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    QObject mainThread;
    HeldServer server(HeldServer::Never, &mainThread);
    const int pourer = server.connectClient();
    for (size_t i = 0; i < RecordServer::kMaxWaiting; ++i)
        sendBytes(pourer, record('P'), kRecordSize);
    ASSERT_TRUE(server.waitFor([&] { return server.records('P') == static_cast<long>(RecordServer::kMaxWaiting); }));

    SyslogCapture log(LOG_ERR);
    for (int i = 0; i < 100; ++i)
        server.hangUp(server.connectClient());
    ASSERT_TRUE(server.waitFor([&] { return server.acceptedSoFar() >= kCap; }));
    const int good = server.connectClient();
    sendBytes(good, record('G'), kRecordSize);
    EXPECT_FALSE(closedWithin(good, 500)) << "the good client was refused";
    EXPECT_EQ(server.records('G'), 0) << "a client was read while the main thread was behind";

    const auto start = Clock::now();
    QCoreApplication::processEvents();
    EXPECT_TRUE(server.waitFor([&] { return server.records('G') == 1; })) << "the good client was not served";
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(closedWithin(good, 0));
    EXPECT_FALSE(closedWithin(pourer, 0)) << "a live peer was closed";
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

} // namespace
