// Who may talk to a socket the container reaches: the rule as a table over
// a machine of the test's own (its password database, /etc/subuid and
// /etc/login.defs), then the accept-site check against
// real peers that connect as other uids (we run as root, so a forked child
// can become anyone), and the start-up warning on an open socket folder.

#include "AccountFacts.h"
#include "FileChecks.h"
#include "ForeignPeer.h"
#include "LogThrottle.h"
#include "NoFollow.h"
#include "PeerRule.h"
#include "SyslogCapture.h"
#include "UniqueFd.h"
#include "UnixSocket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using vexa::UniqueFd;

namespace {

// A machine of the test's own: its password database (uids and names that
// have an entry; those listed under `failing` fail to be looked up) and its
// files under /etc (absent unless given; those under `unreadable` fail with
// their errno).
struct Machine
{
    std::map<uid_t, std::string> accounts;
    std::map<std::string, int> failing; // a uid as decimal text, or a name -> errno
    std::map<std::string, std::string> files;
    std::map<std::string, int> unreadable;

    // The returned lambdas capture this, so the Machine must outlive the AccountFacts it hands
    // out; the table keeps each Machine in its array, and the lookup test keeps it as a local
    // beside the facts.
    vexa::AccountFacts facts() const
    {
        vexa::AccountFacts facts;
        // A uid listed in failing reports its errno even when it also has an account, because the
        // failure is checked first; a uid with neither is returned not found.
        facts.byUid = [this](uid_t uid) {
            vexa::UserIdentity::PasswdEntry entry;
            const auto failure = failing.find(std::to_string(uid));
            if (failure != failing.end()) {
                entry.error = failure->second;
            } else if (accounts.count(uid)) {
                entry.found = true;
                entry.uid = uid;
                entry.name = QByteArray::fromStdString(accounts.at(uid));
            }
            return entry;
        };
        // The name is matched by a linear scan of accounts in ascending uid order, so if two uids
        // shared a name the higher one would win; a failing name returns at once without scanning.
        facts.byName = [this](const QByteArray &name) {
            vexa::UserIdentity::PasswdEntry entry;
            const auto failure = failing.find(name.toStdString());
            if (failure != failing.end()) {
                entry.error = failure->second;
                return entry;
            }
            for (const auto &account : accounts) {
                if (account.second == name.toStdString()) {
                    entry.found = true;
                    entry.uid = account.first;
                    entry.name = name;
                }
            }
            return entry;
        };
        // Mirrors a negative-errno convention: 0 with the text filled in, or minus the errno and
        // text untouched; unreadable is checked before files, so a path listed in both still
        // fails.
        facts.readFile = [this](const char *path, std::string *text) {
            const auto failure = unreadable.find(path);
            if (failure != unreadable.end())
                return -failure->second;
            const auto file = files.find(path);
            if (file == files.end())
                return -ENOENT;
            *text = file->second;
            return 0;
        };
        return facts;
    }
};

// The uid judgePeer is told is ourselves; it is alice's entry on the debian machine.
constexpr uid_t kUser = 1000;

// root, the user (alice), another person (ada), a system account (_apt)
// and nobody, as a Debian machine has them.
Machine debian(const char *subuid = nullptr, const char *loginDefs = nullptr)
{
    Machine machine;
    machine.accounts = {{0, "root"}, {42, "_apt"}, {kUser, "alice"}, {1001, "ada"}, {65534, "nobody"}};
    // A null pointer leaves the file absent, which readFile reports as ENOENT, whereas an empty
    // string makes an empty file; the table checks both.
    if (subuid)
        machine.files["/etc/subuid"] = subuid;
    if (loginDefs)
        machine.files["/etc/login.defs"] = loginDefs;
    return machine;
}

// Read across the rows, judgePeer refuses a peer only when it is another person's account, or
// falls in a subordinate range owned by such a person; root, ourselves, system accounts, unknown
// names and uids in no range are all served.
TEST(PeerRule, OurOwnRootAndTheContainersUidsOnly)
{
    using Kind = vexa::PeerVerdict::Kind;
    // Ada holds 65536 uids from 300000, so 300000 through 365535; the first, last, just-below and
    // just-past rows probe exactly those edges.
    const char *const adaOwns = "ada:300000:65536\n";
    Machine lookupFails = debian(adaOwns);
    // 301000 lies in ada's range, so a failed lookup of the peer uid itself yields NotLookedUp
    // carrying EMFILE.
    lookupFails.failing["301000"] = EMFILE;
    Machine ownerLookupFails = debian(adaOwns);
    // The same machine is reused with 100123, outside every range, to show the owner is looked up
    // only once a range holds the uid.
    ownerLookupFails.failing["ada"] = EIO;
    Machine subuidUnreadable = debian();
    subuidUnreadable.unreadable["/etc/subuid"] = EACCES;
    Machine loginDefsUnreadable = debian(adaOwns);
    loginDefsUnreadable.unreadable["/etc/login.defs"] = EMFILE;
    // In the login.defs rows, 0x3E8 is 1000, so ada at 1001 counts as a person; UID_MIN 2000 or
    // UID_MAX 1000 push ada out. Unparsable or inverted limits fall back to defaults that still
    // count ada. The range starting at 4294967000 runs past the top of uid_t yet is still expected
    // to hold 4294967200.
    const struct
    {
        const char *name;
        Machine machine;
        uid_t peer;
        Kind kind;
        int error;
    } cases[] = {
        {"ourselves", debian(), kUser, Kind::Served, 0},
        {"root", debian(), 0, Kind::Served, 0},
        {"another person", debian(), 1001, Kind::AnotherAccount, 0},
        {"nobody, a system account", debian(), 65534, Kind::AnotherAccount, 0},
        {"a container uid, no /etc/subuid", debian(), 100123, Kind::Served, 0},
        {"a container uid, an empty /etc/subuid", debian(""), 100123, Kind::Served, 0},
        {"a container uid beside another person's range", debian(adaOwns), 100123, Kind::Served, 0},
        {"another person's range, by name", debian(adaOwns), 301000, Kind::AnotherAccount, 0},
        {"another person's range, by uid", debian("1001:300000:65536\n"), 301000, Kind::AnotherAccount, 0},
        {"its first uid", debian(adaOwns), 300000, Kind::AnotherAccount, 0},
        {"its last uid", debian(adaOwns), 365535, Kind::AnotherAccount, 0},
        {"just below it", debian(adaOwns), 299999, Kind::Served, 0},
        {"just past it", debian(adaOwns), 365536, Kind::Served, 0},
        {"a line among others, no newline at the end",
         debian("root:100000:65536\nalice:200000:65536\nada:300000:65536"), 301000, Kind::AnotherAccount, 0},
        {"root's range, by name", debian("root:100000:65536\n"), 100123, Kind::Served, 0},
        {"root's range, by uid", debian("0:100000:65536\n"), 100123, Kind::Served, 0},
        {"the user's own range", debian("alice:200000:65536\n1000:300000:65536\n"), 301000, Kind::Served, 0},
        {"a system account's range", debian("_apt:300000:65536\n"), 301000, Kind::Served, 0},
        {"nobody's range, above UID_MAX", debian("nobody:300000:65536\n"), 301000, Kind::Served, 0},
        {"a name the password database does not know", debian("ghost:300000:65536\n"), 301000, Kind::Served, 0},
        {"a person's range over root's", debian("root:300000:65536\nada:300000:10\n"), 300005,
         Kind::AnotherAccount, 0},
        {"malformed lines grant nothing",
         debian("\n  \nada\nada:300000\nada:x:65536\nada:300000:0\nada:300000:65536:1\n:300000:65536\n"
                "ada:-1:65536\nada:300000:99999999999999999999\n"),
         301000, Kind::Served, 0},
        {"a good line after malformed ones", debian("ada:300000\n#\nada:300000:65536\r\n"), 301000,
         Kind::AnotherAccount, 0},
        {"a range past the last uid", debian("ada:4294967000:100000\n"), 4294967200u, Kind::AnotherAccount, 0},
        {"login.defs: ada below UID_MIN", debian(adaOwns, "UID_MIN\t\t\t 2000\nUID_MAX\t\t\t60000\n"), 301000,
         Kind::Served, 0},
        {"login.defs: ada above UID_MAX", debian(adaOwns, "UID_MAX 1000\n"), 301000, Kind::Served, 0},
        {"login.defs: in hex, commented out", debian(adaOwns, "# UID_MIN 5000\nUID_MIN 0x3E8\n"), 301000,
         Kind::AnotherAccount, 0},
        {"login.defs: no numbers take the defaults", debian(adaOwns, "UID_MIN many\nUID_MAX -1\nUID_MIN\n"),
         301000, Kind::AnotherAccount, 0},
        {"login.defs: a minimum above the maximum takes the defaults",
         debian(adaOwns, "UID_MIN 5000\nUID_MAX 10\n"), 301000, Kind::AnotherAccount, 0},
        {"the uid's lookup fails", lookupFails, 301000, Kind::NotLookedUp, EMFILE},
        {"the owner's lookup fails", ownerLookupFails, 301000, Kind::NotLookedUp, EIO},
        {"the owner's lookup is not asked for a range that does not hold the uid", ownerLookupFails, 100123,
         Kind::Served, 0},
        {"/etc/subuid cannot be read", subuidUnreadable, 100123, Kind::NotLookedUp, EACCES},
        {"/etc/login.defs cannot be read", loginDefsUnreadable, 301000, Kind::NotLookedUp, EMFILE},
        {"/etc/login.defs is not read for a uid no range holds", loginDefsUnreadable, 100123, Kind::Served, 0},
    };
    // Each case builds fresh facts from its own Machine, and EXPECT keeps the loop going so every
    // failing row is reported with its name.
    for (const auto &c : cases) {
        const vexa::PeerVerdict verdict = vexa::judgePeer(c.peer, kUser, c.machine.facts());
        EXPECT_EQ(verdict.kind, c.kind) << c.name;
        EXPECT_EQ(verdict.error, c.error) << c.name;
    }
}

// A listening socket in a folder any uid may reach, and the peers that
// connected to it as other uids.
class PeerCheck : public TempFolderTest
{
protected:
    // The folder must be searchable by everyone, since the peers connect from children that have
    // become other uids.
    void SetUp() override
    {
        TempFolderTest::SetUp();
        ASSERT_EQ(::chmod(dir.path().toUtf8().constData(), 0755), 0);
        m_path = path("event2");
        // The folder descriptor is needed only while the socket is bound and closes when SetUp
        // returns.
        const UniqueFd folder(vexa::nofollow::openTrustedFolder(dir.path().toStdString()));
        ASSERT_TRUE(folder.valid());
        m_listener = vexa::nofollow::listenSocket(folder.get(), "event2", vexa::unixsocket::Stale::Leave, 0666, 8);
        ASSERT_TRUE(m_listener.valid());
    }

    // Connects as `uid` from a child that stays; the accepted end.
    UniqueFd acceptFrom(uid_t uid)
    {
        m_peers.push_back(std::make_unique<ForeignPeer>(m_path, uid));
        return vexa::unixsocket::acceptPeer(m_listener.get());
    }

    std::string m_path;
    UniqueFd m_listener;
    // Owns every child made during one test, in connection order, so back() is the peer just
    // accepted.
    std::vector<std::unique_ptr<ForeignPeer>> m_peers;
};

TEST_F(PeerCheck, AnotherAccountIsRefusedWithOneLineAndAnUnnamedUidIsServed)
{
    // setuid() in the child to an arbitrary uid needs root, so the test stops here otherwise.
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
        // A fresh capture per case keeps each peer's log lines apart from the previous case's.
        SyslogCapture capture(LOG_ERR);
        UniqueFd peer = acceptFrom(c.uid);
        ASSERT_TRUE(peer.valid()) << c.name;
        EXPECT_EQ(vexa::admitPeer(peer.get(), "event2"), c.admitted) << c.name;
        const std::vector<std::string> lines = capture.lines();
        if (c.admitted) {
            EXPECT_TRUE(lines.empty()) << c.name;
        } else {
            // A refusal must produce exactly one line naming the socket, the uid and the peer's
            // pid.
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_EQ(lines[0], formatted("Refused a peer on event2: uid %u (pid %d) is another account",
                                          static_cast<unsigned>(c.uid), static_cast<int>(m_peers.back()->pid())));
        }
    }
}

TEST_F(PeerCheck, ALookupThatFailsRefusesAndSaysWhy)
{
    Machine machine = debian();
    // The host lookup is replaced by this machine, whose uid lookup fails. The refusal then ends
    // with the errno's text, which for EMFILE reads Too many open files.
    machine.failing["4242"] = EMFILE;
    const vexa::AccountFacts facts = machine.facts();
    SyslogCapture capture(LOG_ERR);
    UniqueFd peer = acceptFrom(4242);
    ASSERT_TRUE(peer.valid());
    // The throttle argument is null here, so this single refusal is logged without thinning.
    EXPECT_FALSE(vexa::admitPeer(peer.get(), "vexa_desktop", nullptr, &facts));
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{formatted("Refused a peer on vexa_desktop: uid 4242 (pid %d) cannot be looked "
                                                 "up (Too many open files)",
                                                 static_cast<int>(m_peers.back()->pid()))});
}

TEST_F(PeerCheck, AFloodOfRefusalsIsThinnedOut)
{
    // One throttle is shared by all five refusals. Of five refusals in quick succession, only the
    // first reaches the log.
    vexa::LogThrottle throttle;
    SyslogCapture capture(LOG_ERR);
    for (int i = 0; i < 5; ++i) {
        UniqueFd peer = acceptFrom(65534);
        ASSERT_TRUE(peer.valid());
        EXPECT_FALSE(vexa::admitPeer(peer.get(), "vexa_desktop", &throttle));
    }
    EXPECT_EQ(capture.lines().size(), 1u);
}

// Needs nothing beyond TempFolderTest's temporary folder and path helper.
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
    // One folder serves every case in order; it is created private and then given each case's mode
    // before the check.
    const std::string folder = path("sockets");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    for (const auto &c : cases) {
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        SyslogCapture capture(LOG_WARNING);
        // The return value is true exactly when a line is expected. 0755 and 0711 both give others
        // the search bit, while 0750 grants it to the group only. A failing mode is printed in
        // octal.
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
