// The display bridge's local socket messaging layer, over real sockets in a
// temporary folder.
#include "vexa/network/published_socket_connector.h"
#include "vexa/network/socket_connection.h"
#include "vexa/network/socket_messenger.h"
#include "vexa/runtime.h"

#include "SyslogCapture.h"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

using namespace vexa::appstream;

namespace {

using Protocol = boost::asio::local::stream_protocol;
using vexa::appstream::network::DelegateConnectionCreator;
using vexa::appstream::network::LocalSocketMessenger;
using vexa::appstream::network::PublishedSocketConnector;
using vexa::appstream::network::SocketConnection;

// lstat, not stat, so a symbolic link at the path is not taken for a socket.
bool is_socket_file(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Returns a connected descriptor that the caller must close, or -1 when connect fails, as when
// nobody listens or the path is missing.
int connect_to(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying at most size minus one bytes keeps the last byte of the zero-initialised sun_path,
    // so the path stays terminated; a longer path is cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A socket file that nobody listens on any more.
void leave_stale_socket(const std::string& path)
{
    // Binding creates the socket file; closing without listen leaves the file behind with nobody
    // accepting, so a later connect is refused.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

// Reads until `count` bytes or end of file, within ten seconds.
std::string read_from(int fd, std::size_t count, std::chrono::milliseconds pause = {})
{
    std::string text;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Stops at count bytes, at end of file or a read error, or at the deadline; the 100 ms poll
    // lets the deadline be checked even when nothing arrives.
    while (text.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        // Each read is capped at what is still missing, so the result never exceeds count.
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - text.size()));
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        // The pause slows the reader after each chunk of at most 4096 bytes, so the sender keeps
        // meeting a full socket buffer.
        if (pause.count())
            std::this_thread::sleep_for(pause);
    }
    return text;
}

// True when the peer's side reads end of file within ten seconds.
bool sees_end(int fd)
{
    pollfd p{fd, POLLIN, 0};
    char byte;
    // Only a read of zero bytes counts: data arriving instead, or a poll timeout, gives false.
    return ::poll(&p, 1, 10000) == 1 && ::read(fd, &byte, 1) == 0;
}

// What the owner of a connector sees: every accepted socket, in order.
class AcceptedSockets {
public:
    // Every creator made here appends to the same list, so sockets from all connectors share one
    // index sequence; that is why the fixture keeps accepted_count across pairs.
    std::shared_ptr<DelegateConnectionCreator<Protocol>> creator()
    {
        return std::make_shared<DelegateConnectionCreator<Protocol>>(
            [this](std::shared_ptr<Protocol::socket> const& socket) {
                // The delegate runs on the runtime's threads while the test thread waits, hence
                // the lock and the notify.
                std::lock_guard<std::mutex> lock(mutex_);
                sockets_.push_back(socket);
                changed_.notify_all();
            });
    }

    // An index can be taken once: the moved-from slot keeps later indexes in place, and a second
    // wait for the same index returns null.
    std::shared_ptr<Protocol::socket> wait(std::size_t index)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Gives up after ten seconds; the result is then null, which the tests catch with
        // ASSERT_TRUE.
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return sockets_.size() > index; });
        // Handed over, not kept: the test decides how long the socket lives.
        return sockets_.size() > index ? std::move(sockets_[index]) : nullptr;
    }

    // Drops the sockets that were never taken.
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sockets_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<Protocol::socket>> sockets_;
};

class SocketMessaging : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp fills in the XXXXXX in place, so folder then holds the path it created.
        char folder[] = "/tmp/vexa-messaging-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        dir = folder;
        // Four worker threads, so accepts and sends can run on the runtime while a test thread
        // reads.
        runtime = vexa::appstream::Runtime::create(4);
        runtime->start();
    }

    void TearDown() override
    {
        // Sockets live on the runtime's context and must go before it; an
        // accept still under way can hand over one more until the runtime's
        // threads have stopped.
        runtime->stop();
        accepted.clear();
        runtime.reset();
        // Removes the folder with every socket file left in it; a path made by mkdtemp from this
        // template holds no quote that would break the command.
        std::system(("rm -rf '" + dir + "'").c_str());
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    // A connector with one connected peer; the accepted side as a messenger.
    struct Pair {
        std::unique_ptr<PublishedSocketConnector> connector;
        std::shared_ptr<LocalSocketMessenger> messenger;
        // -1 marks no peer; a test that closes the peer itself sets it back to -1 so the
        // destructor does not close it a second time.
        int peer = -1;
        ~Pair()
        {
            if (peer >= 0)
                ::close(peer);
        }
    };

    // Each pair gets its own socket file, pair0, pair1 and so on; the accepted index advances even
    // when the wait timed out, leaving messenger null for the test's ASSERT_TRUE.
    std::unique_ptr<Pair> connected_pair()
    {
        auto pair = std::make_unique<Pair>();
        const std::string name = "pair" + std::to_string(pairs);
        pair->connector = std::make_unique<PublishedSocketConnector>(path(name), runtime, accepted.creator());
        pair->peer = connect_to(path(name));
        auto socket = accepted.wait(accepted_count++);
        ++pairs;
        if (socket)
            pair->messenger = std::make_shared<LocalSocketMessenger>(socket);
        return pair;
    }

    std::string dir;
    std::shared_ptr<vexa::appstream::Runtime> runtime;
    AcceptedSockets accepted;
    std::size_t accepted_count = 0;
    int pairs = 0;
};

TEST_F(SocketMessaging, PublishesAtModeAnyoneAndAcceptsEveryPeerCloseOnExec)
{
    // Constructing binds and listens at once, so the file exists as soon as the constructor
    // returns.
    PublishedSocketConnector connector(path("event0"), runtime, accepted.creator());
    struct stat info {};
    ASSERT_EQ(::stat(path("event0").c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // 0666 lets any account connect, the exact mode with no special bits.
    EXPECT_EQ(info.st_mode & 07777, 0666u);

    std::vector<int> peers;
    for (std::size_t i = 0; i < 3; ++i) {
        peers.push_back(connect_to(path("event0")));
        ASSERT_GE(peers.back(), 0);
        auto socket = accepted.wait(i);
        ASSERT_TRUE(socket) << "connection " << i;
        // Each accepted socket must be close-on-exec, so a started program inherits none of them.
        EXPECT_TRUE(::fcntl(socket->native_handle(), F_GETFD) & FD_CLOEXEC);
    }

    // Every socket this process holds, the listening one included.
    DIR* fds = ::opendir("/proc/self/fd");
    ASSERT_NE(fds, nullptr);
    while (dirent* entry = ::readdir(fds)) {
        // atoi of "." or ".." gives 0, which is why those entries are skipped by name rather than
        // by number.
        const int fd = std::atoi(entry->d_name);
        struct stat fd_info {};
        // The directory stream's own descriptor and every descriptor that is not a socket are left
        // out.
        if (entry->d_name[0] == '.' || fd == ::dirfd(fds) || ::fstat(fd, &fd_info) != 0 || !S_ISSOCK(fd_info.st_mode))
            continue;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    }
    ::closedir(fds);
    for (int peer : peers)
        ::close(peer);
}

TEST_F(SocketMessaging, WhatLiesAtThePathDecidesTheBind)
{
    struct Case {
        const char* name;
        std::function<void(const std::string&)> prepare;
        bool binds;
        bool left_in_place;
    };
    // Declared outside the cases so the case-three connector keeps serving after the loop, which
    // the final connect checks.
    std::unique_ptr<PublishedSocketConnector> live_owner;
    const Case cases[] = {
        {"nothing", [](const std::string&) {}, true, false},
        {"a leftover socket nobody serves", [](const std::string& p) { leave_stale_socket(p); }, true, false},
        {"a regular file", [](const std::string& p) { std::ofstream(p) << "data"; }, false, true},
        {"a socket a live peer serves",
         [&](const std::string& p) { live_owner = std::make_unique<PublishedSocketConnector>(p, runtime, accepted.creator()); },
         false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh path per case, case0 to case3, so the last one is the path the live owner
        // serves.
        const std::string socket_path = path("case" + std::to_string(n++));
        c.prepare(socket_path);
        struct stat before {};
        ::lstat(socket_path.c_str(), &before);
        if (c.binds) {
            // The temporary connector is destroyed at once; only the file it left is checked.
            EXPECT_NO_THROW(PublishedSocketConnector(socket_path, runtime, accepted.creator())) << c.name;
            EXPECT_TRUE(is_socket_file(socket_path)) << c.name;
            continue;
        }
        try {
            PublishedSocketConnector connector(socket_path, runtime, accepted.creator());
            ADD_FAILURE() << c.name << ": bound";
        } catch (const boost::system::system_error& e) {
            EXPECT_NE(std::string(e.what()).find("bind"), std::string::npos) << c.name << ": " << e.what();
            // A regular file and a socket still served both come back as EADDRINUSE.
            EXPECT_EQ(e.code().value(), EADDRINUSE) << c.name;
        }
        struct stat after {};
        ASSERT_EQ(::lstat(socket_path.c_str(), &after), 0) << c.name;
        EXPECT_EQ(after.st_ino, before.st_ino) << c.name << ": the file was replaced";
    }
    // The live peer still serves its socket.
    const int peer = connect_to(path("case3"));
    EXPECT_GE(peer, 0);
    ::close(peer);
}

TEST_F(SocketMessaging, ASocketInUseIsReportedToSyslog)
{
    PublishedSocketConnector owner(path("used"), runtime, accepted.creator());
    SyslogCapture capture(LOG_ERR);
    EXPECT_THROW(PublishedSocketConnector(path("used"), runtime, accepted.creator()), boost::system::system_error);
    EXPECT_TRUE(is_socket_file(path("used")));
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "SocketHelper: Socket address has already been used: " + path("used") + ".");
}

TEST_F(SocketMessaging, PathLengthLimitIsTheKernels)
{
    // base ends in a slash; the names below pad it to total lengths of 107 and 108.
    const std::string base = path("");
    // 107 bytes plus the terminating zero fill Linux's 108-byte sun_path exactly; at 108 there is
    // no room for the zero, so the bind fails with ENAMETOOLONG.
    const std::string fits = base + std::string(107 - base.size(), 'a');
    const std::string too_long = base + std::string(108 - base.size(), 'b');
    ASSERT_EQ(fits.size(), 107u);
    EXPECT_NO_THROW(PublishedSocketConnector(fits, runtime, accepted.creator()));
    try {
        PublishedSocketConnector connector(too_long, runtime, accepted.creator());
        ADD_FAILURE() << "108 bytes bound";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().value(), ENAMETOOLONG);
    }
}

TEST_F(SocketMessaging, ACreatorWithoutDelegateClosesTheSocket)
{
    // With a null delegate there is nobody to hand the accepted socket to, so the peer must see
    // the stream end.
    PublishedSocketConnector connector(path("nobody"), runtime,
                                       std::make_shared<DelegateConnectionCreator<Protocol>>(nullptr));
    const int peer = connect_to(path("nobody"));
    ASSERT_GE(peer, 0);
    EXPECT_TRUE(sees_end(peer));
    ::close(peer);
}

TEST_F(SocketMessaging, LargeSendArrivesWholeAndInOrderAtASlowReader)
{
    auto pair = connected_pair();
    ASSERT_TRUE(pair->messenger);
    // One MiB whose bytes depend on position: i*7 alone would repeat every 256 bytes, and the
    // i/251 term shifts that cycle, so a repeated or reordered chunk would not match.
    std::string payload(1 << 20, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 7 + i / 251);

    auto reader = std::async(std::launch::async,
                             [&] { return read_from(pair->peer, payload.size(), std::chrono::milliseconds(1)); });
    pair->messenger->send(payload.data(), payload.size());
    const std::string received = reader.get();
    EXPECT_EQ(received.size(), payload.size());
    // == rather than EXPECT_EQ, so a failure does not print a megabyte twice.
    EXPECT_TRUE(received == payload);
}

TEST_F(SocketMessaging, SendsFromTwoThreadsNeverInterleave)
{
    auto pair = connected_pair();
    ASSERT_TRUE(pair->messenger);
    // Each record is far larger than one 4096-byte read, so it arrives in many pieces and a send
    // from the other thread could land between them.
    constexpr std::size_t record = 200 * 1024;
    constexpr int records_per_thread = 4;
    auto sender = [&](char fill) {
        const std::string bytes(record, fill);
        for (int i = 0; i < records_per_thread; ++i)
            pair->messenger->send(bytes.data(), bytes.size());
    };
    auto reader = std::async(std::launch::async, [&] { return read_from(pair->peer, 2 * records_per_thread * record); });
    std::thread a(sender, 'a'), b(sender, 'b');
    a.join();
    b.join();
    const std::string received = reader.get();
    ASSERT_EQ(received.size(), 2 * records_per_thread * record);
    // Each 200 KiB slice must be a single letter; a record cut by the other thread's bytes would
    // mix letters within a slice and shift every boundary after it.
    for (std::size_t offset = 0; offset < received.size(); offset += record) {
        const std::string one = received.substr(offset, record);
        EXPECT_EQ(one, std::string(record, one[0])) << "record at " << offset << " is torn";
    }
}

TEST_F(SocketMessaging, SendToAGonePeerReturnsAndRaisesNoSigpipe)
{
    auto pair = connected_pair();
    // The peer is closed before any send; the test passes only if both sends return and no SIGPIPE
    // ends the process.
    ASSERT_TRUE(pair->messenger);
    ::close(pair->peer);
    pair->peer = -1;
    const std::string bytes(100000, 'x');
    pair->messenger->send(bytes.data(), bytes.size());
    pair->messenger->send(bytes.data(), bytes.size());
}

TEST_F(SocketMessaging, SendToAPeerThatNeverReadsGivesUpAndEndsTheStream)
{
    auto pair = connected_pair();
    ASSERT_TRUE(pair->messenger);
    // Four MiB that the peer never reads; the time bounds show the send gives up within a limit
    // rather than blocking for good or failing at once.
    const std::string bytes(4 << 20, 'y');
    const auto start = std::chrono::steady_clock::now();
    pair->messenger->send(bytes.data(), bytes.size());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(2500));
    EXPECT_LT(took, std::chrono::seconds(8));
    // What the kernel took is there, then the end; never the whole payload.
    const std::string received = read_from(pair->peer, bytes.size());
    EXPECT_LT(received.size(), bytes.size());
    EXPECT_TRUE(sees_end(pair->peer));
}

TEST_F(SocketMessaging, ConnectionSendGoesThroughItsSender)
{
    auto pair = connected_pair();
    ASSERT_TRUE(pair->messenger);
    SocketConnection connection(pair->messenger);
    // 11 is the length of "description" without its terminating zero, the bytes the peer must
    // read.
    connection.send("description", 11);
    EXPECT_EQ(read_from(pair->peer, 11), "description");
}

} // namespace
