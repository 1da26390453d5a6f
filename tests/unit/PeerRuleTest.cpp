// Who may talk to a socket the container reaches: the rule as a table over
// a password database of the test's own, then the accept-site check against
// real peers that connect as other uids (we run as root, so a forked child
// can become anyone), and the start-up warning on an open socket folder.

#include "FileChecks.h"
#include "ForeignPeer.h"
#include "LogThrottle.h"
#include "PeerRule.h"
#include "SyslogCapture.h"
#include "UniqueFd.h"
#include "UnixSocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using vexa::UniqueFd;

namespace {

TEST(PeerRule, OurOwnRootAndTheContainersUnnamedUidsOnly)
{
    const uid_t own = 1000;
    // The test's password database: these uids are accounts.
    const std::vector<uid_t> accounts = {0, 1000, 1001, 65534};
    const vexa::NamesAccount namesAccount = [&](uid_t uid) {
        return std::find(accounts.begin(), accounts.end(), uid) != accounts.end();
    };
    const struct
    {
        const char *name;
        uid_t peer;
        bool allowed;
    } cases[] = {
        {"ourselves", 1000, true},
        {"root", 0, true},
        {"a container uid without an entry", 4242, true},
        {"the container's mapped root", 100000, true},
        {"another user", 1001, false},
        {"nobody", 65534, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vexa::peerMayConnect(c.peer, own, namesAccount), c.allowed) << c.name;
}

// A listening socket in a folder any uid may reach, and the peers that
// connected to it as other uids.
class PeerCheck : public TempFolderTest
{
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        ASSERT_EQ(::chmod(dir.path().toUtf8().constData(), 0755), 0);
        m_path = path("event2");
        m_listener = vexa::unixsocket::openSocket(SOCK_STREAM);
        ASSERT_TRUE(m_listener.valid());
        ASSERT_EQ(vexa::unixsocket::bindPath(m_listener.get(), m_path.c_str(), vexa::unixsocket::Stale::Leave), 0);
        ASSERT_EQ(vexa::unixsocket::setMode(m_path.c_str(), 0666), 0);
        ASSERT_EQ(vexa::unixsocket::listenSocket(m_listener.get(), 8), 0);
    }

    // Connects as `uid` from a child that stays; the accepted end.
    UniqueFd acceptFrom(uid_t uid)
    {
        m_peers.push_back(std::make_unique<ForeignPeer>(m_path, uid));
        return vexa::unixsocket::acceptPeer(m_listener.get());
    }

    std::string m_path;
    UniqueFd m_listener;
    std::vector<std::unique_ptr<ForeignPeer>> m_peers;
};

TEST_F(PeerCheck, AnotherAccountIsRefusedWithOneLineAndAnUnnamedUidIsServed)
{
    ASSERT_EQ(::getuid(), 0u) << "the peers are made by setuid()";
    const struct
    {
        const char *name;
        uid_t uid;
        bool admitted;
    } cases[] = {
        {"nobody, an account of the system's", 65534, false},
        {"a container uid without a password entry", 4242, true},
        {"root", 0, true},
    };
    for (const auto &c : cases) {
        SyslogCapture capture(LOG_ERR);
        UniqueFd peer = acceptFrom(c.uid);
        ASSERT_TRUE(peer.valid()) << c.name;
        EXPECT_EQ(vexa::admitPeer(peer.get(), "event2"), c.admitted) << c.name;
        const std::vector<std::string> lines = capture.lines();
        if (c.admitted) {
            EXPECT_TRUE(lines.empty()) << c.name;
        } else {
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_EQ(lines[0], formatted("Refused a peer on event2: uid %u (pid %d) is another account",
                                          static_cast<unsigned>(c.uid), static_cast<int>(m_peers.back()->pid())));
        }
    }
}

TEST_F(PeerCheck, AFloodOfRefusalsIsThinnedOut)
{
    vexa::LogThrottle throttle;
    SyslogCapture capture(LOG_ERR);
    for (int i = 0; i < 5; ++i) {
        UniqueFd peer = acceptFrom(65534);
        ASSERT_TRUE(peer.valid());
        EXPECT_FALSE(vexa::admitPeer(peer.get(), "vexa_desktop", &throttle));
    }
    EXPECT_EQ(capture.lines().size(), 1u);
}

class SocketFolderWarning : public TempFolderTest
{
};

TEST_F(SocketFolderWarning, AFolderOthersCanSearchIsNamedWithItsMode)
{
    const struct
    {
        mode_t mode;
        const char *line; // "" for none
    } cases[] = {
        {0755, "Socket folder %s can be searched by other accounts (mode 0755)"},
        {0711, "Socket folder %s can be searched by other accounts (mode 0711)"},
        {0750, ""},
        {0700, ""},
    };
    const std::string folder = path("sockets");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    for (const auto &c : cases) {
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        SyslogCapture capture(LOG_WARNING);
        EXPECT_EQ(vexa::warnIfSocketFolderOpen(folder), *c.line != '\0') << std::oct << c.mode;
        const std::vector<std::string> lines = capture.lines();
        if (*c.line) {
            EXPECT_EQ(lines, std::vector<std::string>{formatted(c.line, folder.c_str())});
        } else {
            EXPECT_TRUE(lines.empty()) << std::oct << c.mode;
        }
        EXPECT_EQ(modeOf(folder), c.mode); // never ours to change
    }
}

} // namespace
