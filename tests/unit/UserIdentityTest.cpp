/*
 * Checks how UserIdentity picks a user name and builds the container names and paths from it. A
 * found passwd entry with a non-empty name wins. Otherwise USER is used if it is non-empty, then
 * USERNAME, then the uid in decimal, and every such fallback logs one lookup error line.
 * lookupPasswd is expected to find root even when started with a one-byte buffer and to report
 * unknown uids and names as not found.
 */
#include "UserIdentity.h"

#include "QtPrinters.h"
#include "SyslogCapture.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unistd.h>

using vexa::UserIdentity;

namespace {

// One parameter set: the passwd entry as given, the environment seen by the name lookup, the uid
// for the last fallback, the expected name and whether an error line is expected.
struct UserNameCase
{
    const char *name;
    UserIdentity::PasswdEntry entry;
    std::map<std::string, QByteArray> env;
    uid_t uid;
    QString expected;
    bool logsLookupError;
};

class UserNameFrom : public testing::TestWithParam<UserNameCase>
{
};

TEST_P(UserNameFrom, FallsBackInOrder)
{
    const UserNameCase &c = GetParam();
    // An unset variable gives an empty QByteArray, so an unset USER and an empty USER both fall
    // through to USERNAME.
    const auto env = [&c](const char *name) {
        const auto it = c.env.find(name);
        return it == c.env.end() ? QByteArray() : it->second;
    };

    // Only LOG_ERR lines are kept, so the check below sees the lookup error line and nothing at
    // lower priorities.
    SyslogCapture log(LOG_ERR);
    EXPECT_EQ(UserIdentity::userNameFrom(c.entry, c.uid, env), c.expected);
    // lines() ends the capture, so nothing logged afterwards is counted.
    const std::vector<std::string> lines = log.lines();
    if (c.logsLookupError)
        EXPECT_EQ(lines, std::vector<std::string>{"[getUserName] getpwuid_r error!"});
    else
        EXPECT_TRUE(lines.empty());
}

// Each case's name field becomes the generated test's name, so it must be a valid and unique
// test-name string.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserNameFrom,
    testing::Values(
        UserNameCase{"EntryName", {true, "alice", "/bin/bash"}, {{"USER", "mallory"}}, 1000, "alice", false},
        UserNameCase{"EntryNameIsUtf8", {true, "j\xc3\xbcrgen", "/bin/sh"}, {}, 1000, QString::fromUtf8("j\xc3\xbcrgen"),
                     false},
        UserNameCase{"LookupFailedTakesUser", {}, {{"USER", "bob"}, {"USERNAME", "robert"}}, 1000, "bob", true},
        UserNameCase{"EmptyUserTakesUsername", {}, {{"USER", ""}, {"USERNAME", "carol"}}, 1000, "carol", true},
        UserNameCase{"UnsetUserTakesUsername", {}, {{"USERNAME", "carol"}}, 1000, "carol", true},
        UserNameCase{"NeitherTakesUid", {}, {}, 4000000000u, "4000000000", true},
        UserNameCase{"EntryWithoutNameFallsBack", {true, "", "/bin/sh"}, {{"USER", "dave"}}, 1000, "dave", true}),
    [](const testing::TestParamInfo<UserNameCase> &info) { return std::string(info.param.name); });

TEST(LookupPasswd, GrowsTheBufferUntilTheEntryFits)
{
    // root's entry exists on every system; a one-byte buffer cannot hold it,
    // so only a lookup that retries on ERANGE finds it.
    const UserIdentity::PasswdEntry roomy = UserIdentity::lookupPasswd(0);
    // The second argument is the starting buffer size; with 1 byte the first attempt cannot fit
    // root's entry.
    const UserIdentity::PasswdEntry tiny = UserIdentity::lookupPasswd(0, 1);
    ASSERT_TRUE(roomy.found);
    EXPECT_EQ(roomy.name, QByteArray("root"));
    EXPECT_TRUE(tiny.found);
    EXPECT_EQ(tiny.name, roomy.name);
    EXPECT_EQ(tiny.shell, roomy.shell);
}

TEST(LookupPasswd, UnknownUidIsNotFound)
{
    // 4000000000 is above the signed 32-bit range; the same uid is used above to check that the
    // fallback prints it unsigned.
    EXPECT_FALSE(UserIdentity::lookupPasswd(4000000000u).found);
}

TEST(LookupPasswd, ByNameGrowsTheBufferAndGivesTheUid)
{
    // The lookup by name starts from the same one-byte buffer and must also report the uid.
    const UserIdentity::PasswdEntry tiny = UserIdentity::lookupPasswd(QByteArray("root"), 1);
    ASSERT_TRUE(tiny.found);
    EXPECT_EQ(tiny.uid, 0u);
    EXPECT_EQ(tiny.name, QByteArray("root"));
    EXPECT_FALSE(UserIdentity::lookupPasswd(QByteArray("no-such-user-here")).found);
}

TEST(ContainerNames, FollowTheUidAndUserName)
{
    // The expected name is built from the real uid and the user name as "vexa-<uid>-<name>", and
    // the paths below all nest it under /var/lib/vexa.
    const QString name = QStringLiteral("vexa-%1-%2").arg(getuid()).arg(UserIdentity::getUserName());
    EXPECT_EQ(UserIdentity::containerName(), name);
    EXPECT_EQ(UserIdentity::containerPath(), "/var/lib/vexa/" + name);
    EXPECT_EQ(UserIdentity::containerSocketsPath(), "/var/lib/vexa/" + name + "/sockets");
    EXPECT_EQ(UserIdentity::sharedDataPath(), "/var/lib/vexa/data/" + name + "/");

    // The two-argument forms take the uid and name as text, so results can be checked without
    // depending on the running account.
    EXPECT_EQ(UserIdentity::containerName("1000", "alice"), "vexa-1000-alice");
    EXPECT_EQ(UserIdentity::containerPath("1000", "alice"), "/var/lib/vexa/vexa-1000-alice");
    EXPECT_EQ(UserIdentity::containerSocketsPath("1000", "alice"), "/var/lib/vexa/vexa-1000-alice/sockets");
    EXPECT_EQ(UserIdentity::sharedDataPath("1000", "alice"), "/var/lib/vexa/data/vexa-1000-alice/");
    // A name is taken as it is, even one that looks like a placeholder.
    EXPECT_EQ(UserIdentity::containerName("7", "%1%2"), "vexa-7-%1%2");
}

} // namespace
