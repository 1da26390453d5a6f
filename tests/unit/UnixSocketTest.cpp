// The socket helpers every program's sockets stand on, over real Unix
// sockets in a temporary folder: what a path makes of an address, and what a
// peer sees of listen, accept and connect.

#include "FileChecks.h"
#include "PlainSockets.h"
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

// Fixture of plain socket helpers; each helper returns a descriptor or a negative errno value,
// never throwing.
class UnixSocketTest : public TempFolderTest
{
protected:
    // A socket listening at `at`, or the failure.
    int listenAt(const std::string &at, int type = SOCK_STREAM)
    {
        // A UniqueFd that failed holds the negative errno, and release() hands that value back as
        // this function's result.
        UniqueFd fd(us::openSocket(type));
        if (!fd.valid())
            return fd.release();
        sockaddr_un address;
        socklen_t length = 0;
        // makeAddress also fills the address length, which bind must be given rather than
        // sizeof(address).
        if (const int error = us::makeAddress(at.c_str(), &address, &length))
            return error;
        if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), length) != 0)
            return -errno;
        // Backlog of 4; a connect that arrives before any accept waits in this queue.
        if (const int error = us::listenSocket(fd.get(), 4))
            return error;
        // release() gives ownership to the caller, which wraps the result in its own UniqueFd.
        return fd.release();
    }
    static int connectTo(const std::string &at) { return plainsockets::connectTo(at); }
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
    // The expected length is the 2-byte family, the path and its terminating NUL: "a" gives 2 + 1
    // + 1 = 4. sun_path holds 108 bytes, so 107 is the longest path that leaves room for the NUL,
    // and 108 is refused instead of being cut.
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
            // The string comparison proves that the path was copied whole and ends with a NUL.
            EXPECT_STREQ(address.sun_path, c.path) << c.name;
        }
    }
}

// The listing follows the layout of /proc/net/unix. A candidate matches only when it equals the
// whole path column, so neither the prefix ".../event1" of ".../event10" nor the suffix
// "sockets/event10" counts.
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

TEST_F(UnixSocketTest, PeersAreAcceptedAndConnectedCloseOnExec)
{
    const std::string at = path("peer");
    UniqueFd listener(listenAt(at));
    ASSERT_TRUE(listener.valid());
    // closeOnExec comes from FileChecks.h; the listener, the client end and the accepted peer are
    // each checked for the flag.
    EXPECT_TRUE(closeOnExec(listener.get()));

    UniqueFd client(connectTo(at));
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
    UniqueFd quiet(listenAt(path("quiet"), SOCK_STREAM | SOCK_NONBLOCK));
    ASSERT_TRUE(quiet.valid());
    UniqueFd idle(us::acceptPeer(quiet.get()));
    // With no peer queued on a non-blocking listener, acceptPeer returns -EAGAIN immediately
    // instead of waiting.
    EXPECT_EQ(idle.get(), -EAGAIN);
    UniqueFd late(connectTo(path("quiet")));
    ASSERT_TRUE(late.valid());
    // The flag argument applies to the accepted descriptor only, and close-on-exec is still set
    // along with it.
    UniqueFd nonBlocking(us::acceptPeer(quiet.get(), SOCK_NONBLOCK));
    ASSERT_TRUE(nonBlocking.valid());
    EXPECT_TRUE(closeOnExec(nonBlocking.get()));
    EXPECT_TRUE(::fcntl(nonBlocking.get(), F_GETFL) & O_NONBLOCK);
    // An empty queue and a peer that gave up before acceptance pass. Running out of descriptors
    // and a bad listening descriptor do not.
    EXPECT_TRUE(us::acceptErrorPasses(EAGAIN));
    EXPECT_TRUE(us::acceptErrorPasses(ECONNABORTED));
    EXPECT_FALSE(us::acceptErrorPasses(EMFILE));
    EXPECT_FALSE(us::acceptErrorPasses(EBADF));

    // An invalid descriptor produces -EBADF from the helper, in the same negative-errno
    // convention.
    EXPECT_EQ(us::setSendTimeout(-1, 50), -EBADF);
    // Connecting to a path where nothing is bound gives -ENOENT, not an invalid descriptor of some
    // other value.
    EXPECT_EQ(connectTo(path("nobody")), -ENOENT);
}

} // namespace
