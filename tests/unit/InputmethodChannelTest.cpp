/*
 * Checks how desktop text reaches a container over the Unix stream socket vexa_ime in the
 * container's sockets folder. Listener plays the container, ContainerDir supplies a temporary
 * folder, and sendAndWait pumps the Qt event loop until InputmethodSender reports an outcome
 * through its callback. The sender tests pin the bytes on the wire, each text as UTF-8 plus one
 * zero byte over a single connection, and the outcome strings for broken, missing and vanishing
 * containers. The InputmethodChannel tests pin connect retries and their time limits, the refusal
 * of links, non-socket files and paths too long for an address, write time-outs, and descriptor 0.
 */
#include "display/InputmethodChannel.h"
#include "display/InputmethodSender.h"

#include "EventTestSupport.h"
#include "SyslogCapture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vexa::manager;

namespace {

using namespace std::chrono_literals;

// Copies at most sizeof(sun_path) - 1 bytes, so the address stays zero-terminated and a longer
// path is cut rather than rejected; the long-path test relies on this cut to place its decoy
// listener.
sockaddr_un address(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    return addr;
}

// The container's side: a listener at a path, and the connections it took.
class Listener
{
public:
    // Setup failures are reported with ADD_FAILURE rather than by aborting, so the test goes on
    // and fails later where the missing listener matters. A backlog of 0 lets a test fill the
    // accept queue.
    explicit Listener(const std::string &path, int backlog = 8)
    {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un addr = address(path);
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) != 0 || ::listen(fd, backlog) != 0)
            ADD_FAILURE() << "cannot listen at " << path << ": " << std::strerror(errno);
    }
    ~Listener()
    {
        for (int c : conns)
            ::close(c);
        ::close(fd);
    }

    // Whether a connection waits to be accepted within timeoutMs.
    bool pending(int timeoutMs)
    {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, timeoutMs) == 1;
    }

    // Accepts the next connection: its index, or -1 when none came.
    int accept(int timeoutMs = 5000)
    {
        if (!pending(timeoutMs))
            return -1;
        // Connections are kept in accept order, so the returned index is the one read and
        // closeConnection take.
        conns.push_back(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
        return static_cast<int>(conns.size()) - 1;
    }

    // Reads from a connection until count bytes or end of stream or a quiet
    // second.
    std::string read(int conn, size_t count)
    {
        std::string got;
        char buf[65536];
        // The one-second poll bounds each wait, so a stalled sender yields a short string that
        // fails the comparison instead of hanging the test.
        while (got.size() < count) {
            pollfd p{conns[conn], POLLIN, 0};
            if (::poll(&p, 1, 1000) != 1)
                break;
            const ssize_t n = ::recv(conns[conn], buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

    void closeConnection(int conn)
    {
        ::close(conns[conn]);
        // The slot is marked -1 rather than erased, so the indices of later connections stay
        // valid.
        conns[conn] = -1;
    }

    int fd = -1;
    std::vector<int> conns;
};

// A container folder in a temporary directory, with its sockets folder.
class ContainerDir
{
public:
    ContainerDir()
    {
        // The sockets folder exists but starts empty; each test decides whether a listener or
        // something else appears at socketPath.
        QDir(tmp.path()).mkpath(QStringLiteral("sockets"));
    }
    QString dir() const { return tmp.path(); }
    QString socketFolder() const { return tmp.path() + QStringLiteral("/sockets"); }
    std::string socketPath() const { return (tmp.path() + QStringLiteral("/sockets/vexa_ime")).toStdString(); }

private:
    QTemporaryDir tmp;
};

std::string withZero(const std::string &text)
{
    // A one-character string is needed here, because a literal "\0" converts as an empty C string
    // and would add no byte.
    return text + std::string(1, '\0');
}

// Sends a text through the sender and waits for its outcome.
std::optional<QString> sendAndWait(InputmethodSender &sender, const QString &text, int timeoutMs = 20000)
{
    // The callback owns the outcome too, so a callback arriving after the timeout still writes to
    // live memory. Returns nullopt when no outcome came within timeoutMs, which the callers'
    // EXPECT_EQ then reports as a mismatch.
    auto outcome = std::make_shared<std::optional<QString>>();
    sender.send(text, [outcome](const QString &value) { *outcome = value; });
    QElapsedTimer timer;
    timer.start();
    while (!*outcome && timer.elapsed() < timeoutMs) {
        // Processing events lets the sender's callback be delivered; the short sleep keeps the
        // loop from spinning.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(5ms);
    }
    return *outcome;
}

class InputmethodSenderTest : public ::testing::Test
{
protected:
    void SetUp() override { ensureCoreApplication(); }
};

// -- the bytes the container gets ----------------------------------------------

TEST_F(InputmethodSenderTest, EachTextArrivesAsItsUtf8BytesAndOneZeroByteInOrderOnOneConnection)
{
    struct Case
    {
        const char *name;
        QString text;
        std::string bytes;
    };
    // An empty text still sends its one zero byte, and the 100000-character text checks that a
    // large write arrives whole.
    const std::vector<Case> cases = {
        {"ascii", QStringLiteral("hello"), "hello"},
        {"empty", QString(), ""},
        {"non-ascii", QStringLiteral("你好, Ünïcödé ✓ 😀"), "\xe4\xbd\xa0\xe5\xa5\xbd, \xc3\x9cn\xc3\xaf""c\xc3\xb6""d\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"},
        {"large", QString(100000, QLatin1Char('x')), std::string(100000, 'x')},
    };

    ContainerDir container;
    Listener listener(container.socketPath());
    InputmethodSender sender(container.socketFolder());

    std::string want;
    // Every send finishes before any accept, since the listener's queue holds the connection. The
    // bytes of all four texts must then read back in send order from that single connection.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sendAndWait(sender, c.text), QStringLiteral("0"));
        want += withZero(c.bytes);
    }
    const int conn = listener.accept();
    ASSERT_EQ(conn, 0);
    EXPECT_EQ(listener.read(conn, want.size()), want);
    EXPECT_FALSE(listener.pending(0)) << "a second connection was opened";
}

// -- outcomes over the channel's life -------------------------------------------

TEST_F(InputmethodSenderTest, ABrokenConnectionFailsOneTextAndTheNextReconnects)
{
    ContainerDir container;
    Listener listener(container.socketPath());
    InputmethodSender sender(container.socketFolder());

    // "0" is the success outcome; the container gets the text and its zero, 2 bytes.
    EXPECT_EQ(sendAndWait(sender, QStringLiteral("a")), QStringLiteral("0"));
    ASSERT_EQ(listener.accept(), 0);
    EXPECT_EQ(listener.read(0, 2), withZero("a"));

    // The container closes its end: that text is lost and said so...
    listener.closeConnection(0);
    EXPECT_EQ(sendAndWait(sender, QStringLiteral("lost")), QStringLiteral("-1"));
    // ...and the next one goes on a new connection.
    EXPECT_EQ(sendAndWait(sender, QStringLiteral("b")), QStringLiteral("0"));
    // The reconnect is the listener's second accepted connection, at index 1.
    ASSERT_EQ(listener.accept(), 1);
    EXPECT_EQ(listener.read(1, 2), withZero("b"));

    // Once the container is gone, reconnecting fails without the retries of
    // a container that is only late.
    listener.closeConnection(1);
    EXPECT_EQ(sendAndWait(sender, QStringLiteral("lost")), QStringLiteral("-1"));
    ASSERT_TRUE(QDir(container.dir()).removeRecursively());
    // With the folder gone the reconnect fails at once with its own outcome string, unlike the
    // "-1" of a failed write.
    EXPECT_EQ(sendAndWait(sender, QStringLiteral("c")), QStringLiteral("socket reinitialize fail"));
}

TEST_F(InputmethodSenderTest, NoContainerFolderFailsTheFirstTextAtOnce)
{
    QTemporaryDir tmp;
    // No part of this path is created.
    InputmethodSender sender(tmp.path() + QStringLiteral("/missing/sockets"));
    QElapsedTimer timer;
    timer.start();
    // The first failure reads "socket initialize fail" and the next one "socket reinitialize
    // fail"; both must come well within the two seconds checked below.
    EXPECT_EQ(sendAndWait(sender, QStringLiteral("a")), QStringLiteral("socket initialize fail"));
    EXPECT_EQ(sendAndWait(sender, QStringLiteral("b")), QStringLiteral("socket reinitialize fail"));
    EXPECT_LT(timer.elapsed(), 2000);
}

TEST_F(InputmethodSenderTest, GoingAwayCutsAConnectShortAndDropsItsOutcome)
{
    ContainerDir container; // nobody listens
    // Held by a unique_ptr so the sender can be destroyed in the middle of a connect. Nobody
    // listens, so after 300 ms the send is still retrying.
    auto sender = std::make_unique<InputmethodSender>(container.socketFolder());
    bool called = false;
    sender->send(QStringLiteral("a"), [&called](const QString &) { called = true; });
    std::this_thread::sleep_for(300ms);

    QElapsedTimer timer;
    timer.start();
    // Destruction must end the retrying connect within 1.5 s, and the pending callback must never
    // run, not even after queued events are processed.
    sender.reset();
    EXPECT_LT(timer.elapsed(), 1500);
    QCoreApplication::processEvents();
    EXPECT_FALSE(called);
}

// -- the channel's connect --------------------------------------------------------

TEST(InputmethodChannelTest, AContainerThatStartsListeningLateIsReachedOnALaterAttempt)
{
    ContainerDir container;
    InputmethodChannel channel(container.socketFolder());
    std::unique_ptr<Listener> listener;
    // Between the third and fourth attempt.
    std::thread late([&] {
        std::this_thread::sleep_for(250ms);
        listener = std::make_unique<Listener>(container.socketPath());
    });
    QElapsedTimer timer;
    timer.start();
    // initSocket blocks while it retries. The listener only appears after 250 ms, so success
    // proves that a later attempt reached it, and the time bounds show it did so without waiting
    // out the whole retry span.
    const bool connected = channel.initSocket();
    late.join();
    EXPECT_TRUE(connected);
    EXPECT_TRUE(channel.connected());
    EXPECT_GE(timer.elapsed(), 250);
    EXPECT_LT(timer.elapsed(), 1500);
    // write_fully returns 0 on success; the length of 2 sends the literal's terminating zero as
    // well.
    EXPECT_EQ(channel.write_fully("x", 2), 0);
    ASSERT_EQ(listener->accept(), 0);
    EXPECT_EQ(listener->read(0, 2), withZero("x"));
}

TEST(InputmethodChannelTest, NoListenerGivesUpAfterAboutTenSeconds)
{
    ContainerDir container;
    InputmethodChannel channel(container.socketFolder());
    QElapsedTimer timer;
    timer.start();
    // With the socket never appearing, initSocket keeps retrying for about ten seconds and then
    // returns false; the bounds allow 9.5 to 13 s.
    EXPECT_FALSE(channel.initSocket());
    EXPECT_FALSE(channel.connected());
    EXPECT_GE(timer.elapsed(), 9500);
    EXPECT_LT(timer.elapsed(), 13000);
}

TEST(InputmethodChannelTest, AListenerThatNeverAcceptsDoesNotHoldTheConnectForEver)
{
    ContainerDir container;
    Listener listener(container.socketPath(), 0);
    // Fill its queue, so that a blocking connect would wait for an accept.
    std::vector<int> queued;
    // Nonblocking connects fill the zero backlog. The loop stops at the first refused connect, and
    // that descriptor is still kept so it is closed below.
    for (int i = 0; i < 64; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const sockaddr_un addr = address(container.socketPath());
        queued.push_back(fd);
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) != 0)
            break;
    }
    InputmethodChannel channel(container.socketFolder());
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(channel.initSocket());
    // The limit is 12 s plus one kIoTimeoutMs plus a 1 s margin: a connect stuck on the full queue
    // must end at the I/O time-out instead of waiting for an accept.
    EXPECT_LT(timer.elapsed(), 12000 + InputmethodChannel::kIoTimeoutMs + 1000);
    for (int fd : queued)
        ::close(fd);
}

TEST(InputmethodChannelTest, APathThatDoesNotFitTheAddressIsRefusedNotCut)
{
    QTemporaryDir tmp;
    // The container folder's name pads the socket path to 108 bytes: one
    // more than an address holds.
    const QString suffix = QStringLiteral("/sockets/vexa_ime");
    // For example, with a 20-character temporary path and the 17-character suffix, pad is 108 - 20
    // - 1 - 17 = 70.
    const int pad = 108 - tmp.path().size() - 1 - suffix.size();
    ASSERT_GT(pad, 0);
    const QString dir = tmp.path() + QLatin1Char('/') + QString(pad, QLatin1Char('c'));
    ASSERT_TRUE(QDir(dir).mkpath(QStringLiteral("sockets")));
    const std::string full = (dir + suffix).toStdString();
    ASSERT_EQ(full.size(), 108u);
    // What a cut path would name.
    Listener wrong(full.substr(0, 107));

    InputmethodChannel channel(dir + QStringLiteral("/sockets"));
    QElapsedTimer timer;
    timer.start();
    // The long path is refused in under a second, and the decoy at the 107-byte cut path must see
    // no connection.
    EXPECT_FALSE(channel.initSocket());
    EXPECT_LT(timer.elapsed(), 1000);
    EXPECT_FALSE(wrong.pending(0));
}

// The container's sockets folder is its own: what it plants there never
// leads the channel to a socket elsewhere, and a planted link is refused at
// once with a log line instead of being tried for ten seconds.
struct PlantedCase
{
    const char *name;
    const char *linkAt;   // relative to the container folder: made a link to the outside listener's folder or socket
    bool toFolder;        // the link leads to the folder that holds a socket named vexa_ime
};

class PlantedLink : public testing::TestWithParam<PlantedCase>
{
};

TEST_P(PlantedLink, NoConnectionReachesTheSocketItLeadsTo)
{
    const PlantedCase &c = GetParam();
    ContainerDir container;
    QTemporaryDir outside;
    // The user's session bus, say.
    const std::string bus = (outside.path() + QStringLiteral("/vexa_ime")).toStdString();
    Listener victim(bus);
    const QByteArray link = QFile::encodeName(container.dir() + QLatin1Char('/') + QLatin1String(c.linkAt));
    // Clears whatever the container folder holds where the link goes, which is the sockets folder
    // in the folder case, so symlink can create the link there.
    QDir(QString::fromUtf8(link)).removeRecursively();
    const std::string target = c.toFolder ? outside.path().toStdString() : bus;
    ASSERT_EQ(::symlink(target.c_str(), link.constData()), 0);

    SyslogCapture log(LOG_ERR);
    InputmethodChannel channel(container.socketFolder());
    QElapsedTimer timer;
    timer.start();
    // Both link placements must fail in under a second, reach no connection at the outside
    // listener, and log exactly one line with the ELOOP message.
    EXPECT_FALSE(channel.initSocket());
    EXPECT_LT(timer.elapsed(), 1000);
    EXPECT_FALSE(victim.pending(0));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"InputmethodChannel: " + container.socketPath() +
                                                    " is not the container's socket: " + std::strerror(ELOOP) +
                                                    "."});
}

const PlantedCase kPlantedCases[] = {
    {"link_at_the_socket", "sockets/vexa_ime", false},
    {"link_at_the_sockets_folder", "sockets", true},
};

// Names each instance after its case, so a failure reads as link_at_the_socket or
// link_at_the_sockets_folder.
INSTANTIATE_TEST_SUITE_P(Cases, PlantedLink, testing::ValuesIn(kPlantedCases),
                         [](const testing::TestParamInfo<PlantedCase> &info) { return std::string(info.param.name); });

TEST(InputmethodChannelTest, AFileInPlaceOfTheSocketIsRefusedAtOnce)
{
    ContainerDir container;
    // An ordinary empty file takes the socket's name.
    QFile file(QString::fromStdString(container.socketPath()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    SyslogCapture log(LOG_ERR);
    InputmethodChannel channel(container.socketFolder());
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(channel.initSocket());
    // A non-socket is refused within a second and logged with the ENOTSOCK message.
    EXPECT_LT(timer.elapsed(), 1000);
    // Every text the desktop sends tries again, and is refused again: the
    // line is written once a second, not once a text.
    for (int i = 0; i < 20; ++i)
        EXPECT_FALSE(channel.initSocket());
    // Exactly one line across all 21 attempts.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"InputmethodChannel: " + container.socketPath() +
                                                    " is not the container's socket: " + std::strerror(ENOTSOCK) +
                                                    "."});
}

// -- the channel's writes ----------------------------------------------------------

TEST(InputmethodChannelTest, WritesWithoutAConnectionFailAndEmptyOnesSendNothing)
{
    ContainerDir container;
    Listener listener(container.socketPath());
    InputmethodChannel channel(container.socketFolder());
    // Without a connection a write fails with -1, and cleanSocket with nothing open returns -1
    // too.
    EXPECT_EQ(channel.write_fully("a", 2), -1);
    EXPECT_EQ(channel.cleanSocket(), -1);

    ASSERT_TRUE(channel.initSocket());
    // An empty write on a live connection succeeds and sends nothing. cleanSocket still returns -1
    // here, yet it closes the connection: connected() turns false and the listener reads end of
    // stream with no bytes.
    EXPECT_EQ(channel.write_fully("", 0), 0);
    EXPECT_EQ(channel.cleanSocket(), -1);
    EXPECT_FALSE(channel.connected());
    ASSERT_EQ(listener.accept(), 0);
    EXPECT_EQ(listener.read(0, 1), "");
}

TEST(InputmethodChannelTest, AContainerThatStopsReadingFailsTheWriteWithinTheTimeOut)
{
    ContainerDir container;
    Listener listener(container.socketPath());
    InputmethodChannel channel(container.socketFolder());
    ASSERT_TRUE(channel.initSocket());
    ASSERT_EQ(listener.accept(), 0); // and never reads

    // 16 MiB is sized beyond what the socket buffers hold while nobody reads, so the write has to
    // block.
    const std::string big(16 << 20, 'x');
    QElapsedTimer timer;
    timer.start();
    // The write must fail with a negative result within kIoTimeoutMs plus 2 s and leave the
    // channel disconnected.
    EXPECT_LT(channel.write_fully(big.data(), big.size()), 0);
    EXPECT_LT(timer.elapsed(), InputmethodChannel::kIoTimeoutMs + 2000);
    EXPECT_FALSE(channel.connected());
}

TEST(InputmethodChannelTest, DescriptorZeroIsAConnectionLikeAnyOther)
{
    ContainerDir container;
    Listener listener(container.socketPath());
    // Stdin is parked on a close-on-exec descriptor of 3 or above and 0 is then closed, so the
    // channel's socket takes the lowest free descriptor, 0.
    const int savedStdin = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(savedStdin, 0);
    ::close(0);

    InputmethodChannel channel(container.socketFolder());
    const bool connected = channel.initSocket();
    const int written = channel.write_fully("z", 2);
    const int cleaned = channel.cleanSocket();
    // This is read before stdin is restored, because dup2 reuses descriptor 0. All checks run
    // after the restore, so an early ASSERT return cannot leave stdin closed.
    const bool zeroStillOpen = ::fcntl(0, F_GETFD) != -1;

    ::dup2(savedStdin, 0);
    ::close(savedStdin);
    EXPECT_TRUE(connected);
    EXPECT_EQ(written, 0);
    // cleanSocket returns -1 as in the empty-write test, yet it must close descriptor 0 like any
    // other connection.
    EXPECT_EQ(cleaned, -1);
    EXPECT_FALSE(zeroStillOpen) << "the connection on descriptor 0 was left open";
    ASSERT_EQ(listener.accept(), 0);
    EXPECT_EQ(listener.read(0, 2), withZero("z"));
}

} // namespace
