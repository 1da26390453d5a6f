// The socket helpers every program publishes its sockets with, over real
// Unix sockets in a temporary folder: what a path makes of an address, what
// each stale-file rule removes, the mode set only on a socket of our own,
// and what a peer sees of listen, accept and connect.

#include "FileChecks.h"
#include "UniqueFd.h"
#include "UnixSocket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace us = vexa::unixsocket;
using vexa::UniqueFd;

namespace {

class UnixSocketTest : public TempFolderTest
{
protected:
    // A socket listening at `at` (after `rule`), or the failure.
    int listenAt(const std::string &at, us::Stale rule = us::Stale::RemoveAnything)
    {
        UniqueFd fd(us::openSocket(SOCK_STREAM));
        if (!fd.valid())
            return fd.release();
        if (const int error = us::bindPath(fd.get(), at.c_str(), rule))
            return error;
        if (const int error = us::listenSocket(fd.get(), 4))
            return error;
        return fd.release();
    }
};

TEST_F(UnixSocketTest, AnAddressHoldsAtMost107BytesAndNothingIsCut)
{
    struct Case
    {
        const char *name;
        const char *path;
        int result;
        socklen_t length;
    };
    const std::string longest(107, 'a');
    const std::string tooLong(108, 'a');
    const Case cases[] = {
        {"null", nullptr, -EINVAL, 0},
        {"empty", "", -EINVAL, 0},
        {"one byte", "a", 0, 2 + 1 + 1},
        {"107 bytes", longest.c_str(), 0, 2 + 107 + 1},
        {"108 bytes", tooLong.c_str(), -ENAMETOOLONG, 0},
    };
    for (const Case &c : cases) {
        sockaddr_un address;
        socklen_t length = 0;
        EXPECT_EQ(us::makeAddress(c.path, &address, &length), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(length, c.length) << c.name;
            EXPECT_EQ(address.sun_family, AF_UNIX) << c.name;
            EXPECT_STREQ(address.sun_path, c.path) << c.name;
        }
    }

    // A refused path is refused before anything at it is touched.
    const std::string cut = path(std::string(120, 'x'));
    UniqueFd fd(us::openSocket(SOCK_STREAM));
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(us::bindPath(fd.get(), cut.c_str(), us::Stale::RemoveAnything), -ENAMETOOLONG);
    EXPECT_EQ(us::connectPath(fd.get(), cut.c_str()), -ENAMETOOLONG);
}

TEST_F(UnixSocketTest, EachStaleRuleRemovesWhatItNamesAndNothingElse)
{
    enum What { Nothing, PlainFile, Leftover, LiveSocket, Link };
    struct Case
    {
        const char *name;
        What planted;
        us::Stale rule;
        bool removed;
    };
    const Case cases[] = {
        {"nothing there", Nothing, us::Stale::RemoveAnything, false},
        {"leave keeps a leftover", Leftover, us::Stale::Leave, false},
        {"anything: a file", PlainFile, us::Stale::RemoveAnything, true},
        {"anything: a link, not what it names", Link, us::Stale::RemoveAnything, true},
        {"anything: a live socket", LiveSocket, us::Stale::RemoveAnything, true},
        {"socket: a file stays", PlainFile, us::Stale::RemoveSocket, false},
        {"socket: a link stays", Link, us::Stale::RemoveSocket, false},
        {"socket: a leftover", Leftover, us::Stale::RemoveSocket, true},
        {"unused socket: a leftover", Leftover, us::Stale::RemoveUnusedSocket, true},
        {"unused socket: a live one stays", LiveSocket, us::Stale::RemoveUnusedSocket, false},
        {"unused socket: a file stays", PlainFile, us::Stale::RemoveUnusedSocket, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        const std::string at = path("s" + std::to_string(n++));
        const std::string target = at + ".target";
        UniqueFd live;
        switch (c.planted) {
        case Nothing:
            break;
        case PlainFile:
            makeFile(at, 0600);
            break;
        case Leftover:
            ASSERT_GE(UniqueFd(listenAt(at)).get(), 0) << c.name;
            break;
        case LiveSocket:
            live.reset(listenAt(at));
            ASSERT_TRUE(live.valid()) << c.name;
            break;
        case Link:
            makeFile(target, 0600);
            ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
            break;
        }
        const bool before = exists(at);
        EXPECT_EQ(us::removeStale(at.c_str(), c.rule), 0) << c.name;
        EXPECT_EQ(before && !exists(at), c.removed) << c.name;
        if (c.planted == Link) {
            EXPECT_TRUE(exists(target)) << c.name;
        }
    }
}

TEST(UnixSocketListing, MatchesOnlyAWholeTrailingPath)
{
    const std::string listing =
        "Num       RefCount Protocol Flags    Type St Inode Path\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01 1234 /run/a/sockets/event10\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01 1235 /run/a/sockets/xevent1\n";
    const std::pair<const char *, bool> cases[] = {
        {"/run/a/sockets/event10", true},
        {"/run/a/sockets/event1", false},
        {"sockets/event10", false},
        {"/run/a/sockets/xevent1", true},
    };
    for (const auto &[candidate, listed] : cases) {
        std::istringstream in(listing);
        EXPECT_EQ(us::listsBoundPath(in, candidate), listed) << candidate;
    }
}

TEST_F(UnixSocketTest, ABindOverALiveSocketFailsAndOverALeftoverSucceeds)
{
    const std::string at = path("sock");
    UniqueFd first(listenAt(at, us::Stale::RemoveUnusedSocket));
    ASSERT_TRUE(first.valid());
    EXPECT_EQ(listenAt(at, us::Stale::RemoveUnusedSocket), -EADDRINUSE);
    first.reset();
    UniqueFd again(listenAt(at, us::Stale::RemoveUnusedSocket));
    EXPECT_TRUE(again.valid());
}

TEST_F(UnixSocketTest, ModeIsSetOnlyOnASocketReachedWithoutALink)
{
    const std::string sock = path("mode");
    UniqueFd listener(listenAt(sock));
    ASSERT_TRUE(listener.valid());
    EXPECT_EQ(us::setMode(sock.c_str(), 0777), 0);
    EXPECT_EQ(modeOf(sock), 0777u);

    const std::string plain = path("plain");
    makeFile(plain, 0600);
    EXPECT_EQ(us::setMode(plain.c_str(), 0777), -ENOTSOCK);
    EXPECT_EQ(modeOf(plain), 0600u);

    const std::string link = path("link");
    ASSERT_EQ(::symlink(plain.c_str(), link.c_str()), 0);
    // O_PATH|O_NOFOLLOW opens the link itself, which is no socket.
    EXPECT_EQ(us::setMode(link.c_str(), 0777), -ENOTSOCK);
    EXPECT_EQ(modeOf(plain), 0600u);

    const std::string sockLink = path("sock-link");
    ASSERT_EQ(::symlink(sock.c_str(), sockLink.c_str()), 0);
    EXPECT_EQ(us::setMode(sockLink.c_str(), 0700), -ENOTSOCK);
    EXPECT_EQ(modeOf(sock), 0777u);

    EXPECT_EQ(us::setMode(path("missing").c_str(), 0777), -ENOENT);
}

TEST_F(UnixSocketTest, PeersAreAcceptedAndConnectedCloseOnExec)
{
    const std::string at = path("peer");
    UniqueFd listener(listenAt(at));
    ASSERT_TRUE(listener.valid());
    EXPECT_TRUE(closeOnExec(listener.get()));

    UniqueFd client(us::connectWithin(at.c_str(), SOCK_STREAM, 1000));
    ASSERT_TRUE(client.valid());
    EXPECT_TRUE(closeOnExec(client.get()));
    UniqueFd peer(us::acceptPeer(listener.get()));
    ASSERT_TRUE(peer.valid());
    EXPECT_TRUE(closeOnExec(peer.get()));
    EXPECT_EQ(::write(client.get(), "x", 1), 1);
    char byte = 0;
    EXPECT_EQ(::read(peer.get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'x');

    // Nobody waiting at a non-blocking listener: the accept says so at once.
    UniqueFd quiet(us::openSocket(SOCK_STREAM | SOCK_NONBLOCK));
    ASSERT_TRUE(quiet.valid());
    ASSERT_EQ(us::bindPath(quiet.get(), path("quiet").c_str(), us::Stale::Leave), 0);
    ASSERT_EQ(us::listenSocket(quiet.get(), 1), 0);
    UniqueFd idle(us::acceptPeer(quiet.get()));
    EXPECT_EQ(idle.get(), -EAGAIN);
    UniqueFd late(us::connectWithin(path("quiet").c_str(), SOCK_STREAM, 1000));
    ASSERT_TRUE(late.valid());
    UniqueFd nonBlocking(us::acceptPeer(quiet.get(), SOCK_NONBLOCK));
    ASSERT_TRUE(nonBlocking.valid());
    EXPECT_TRUE(closeOnExec(nonBlocking.get()));
    EXPECT_TRUE(::fcntl(nonBlocking.get(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(us::acceptErrorPasses(EAGAIN));
    EXPECT_TRUE(us::acceptErrorPasses(ECONNABORTED));
    EXPECT_FALSE(us::acceptErrorPasses(EMFILE));
    EXPECT_FALSE(us::acceptErrorPasses(EBADF));

    // A peer that sends nothing ends a bounded receive, not the thread.
    ASSERT_EQ(us::setReceiveTimeout(peer.get(), 50), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(::read(peer.get(), &byte, 1), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(us::setReceiveTimeout(-1, 50), -EBADF);
    EXPECT_EQ(us::setSendTimeout(-1, 50), -EBADF);

    EXPECT_EQ(us::connectWithin(path("nobody").c_str(), SOCK_STREAM, 1000), -ENOENT);
    EXPECT_EQ(us::unlinkPath(at), 0);
    EXPECT_FALSE(exists(at));
    EXPECT_EQ(us::unlinkPath(at), -ENOENT);
}

} // namespace
