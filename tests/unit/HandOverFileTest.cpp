// The hand-over file's place and what is read as the manager's there: the
// session's runtime folder when only the user can enter it, else /tmp,
// where a FIFO, a link or another account's file is refused at once.

#include "HandOverFile.h"
#include "UniqueFd.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using vexa::HandOverFile;

namespace {

// An arbitrary user id for the status tables: an owner equal to it counts as the user, 0 as root
// and 4242 as a stranger.
const uid_t kUser = 1000;

struct StatusCase
{
    const char *name;
    mode_t mode;
    uid_t owner;
    bool expected;
};

// Each case's status, of a file of the case's mode and owner, through `rule`.
void expectRule(bool (*rule)(const struct stat &, uid_t), std::initializer_list<StatusCase> cases)
{
    for (const StatusCase &c : cases) {
        // Zeroed so that the rule sees only the case's type bits, permission bits and owner.
        struct stat status = {};
        status.st_mode = c.mode;
        status.st_uid = c.owner;
        EXPECT_EQ(rule(status, kUser), c.expected) << c.name;
    }
}

TEST(HandOverFolder, PrivateMeansAFolderOfTheUsersThatOnlyTheUserCanEnter)
{
    // Private needs a directory owned by the user with no group or other bits at all. 0710 and
    // 0704 fail, and even root's 0700 folder does not count, while 0500 passes.
    expectRule(HandOverFile::isPrivateFolder, {
        {"ours, 0700", S_IFDIR | 0700, kUser, true},
        {"ours, 0500", S_IFDIR | 0500, kUser, true},
        {"group may enter", S_IFDIR | 0710, kUser, false},
        {"others may read", S_IFDIR | 0704, kUser, false},
        {"sticky and open, as /tmp", S_IFDIR | 01777, 0, false},
        {"root's, 0700", S_IFDIR | 0700, 0, false},
        {"a stranger's", S_IFDIR | 0700, 4242, false},
        {"a link", S_IFLNK | 0777, kUser, false},
        {"a file", S_IFREG | 0700, kUser, false},
    });
}

TEST(HandOverFolder, TheRuntimeFolderWhenPrivateElseTmp)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string base = dir.path().toStdString();
    const std::string runtime = base + "/runtime";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    // A link to the private folder and a 0755 folder that others may enter, both of which must be
    // refused.
    ASSERT_EQ(::symlink(runtime.c_str(), (base + "/link").c_str()), 0);
    ASSERT_EQ(::mkdir((base + "/open").c_str(), 0755), 0);
    // The effective uid owns the folders made here, so self passes the owner check and self + 1
    // does not.
    const uid_t self = ::geteuid();

    const struct
    {
        const char *name;
        std::string runtimeDir;
        uid_t user;
        std::string expected;
    } cases[] = {
        {"private", runtime, self, runtime + "/olvex-vexa-env"},
        {"trailing slash", runtime + "/", self, runtime + "/olvex-vexa-env"},
        {"another user's", runtime, self + 1, "/tmp/olvex-vexa-env"},
        {"a link to a private folder", base + "/link", self, "/tmp/olvex-vexa-env"},
        {"others may enter", base + "/open", self, "/tmp/olvex-vexa-env"},
        {"missing", base + "/missing", self, "/tmp/olvex-vexa-env"},
        {"relative", "runtime", self, "/tmp/olvex-vexa-env"},
        {"empty", "", self, "/tmp/olvex-vexa-env"},
    };
    // path appends "/olvex-vexa-env" to a private runtime folder without doubling a trailing
    // slash. Links and relative, empty, missing or null runtime paths give the file in /tmp
    // instead.
    for (const auto &c : cases)
        EXPECT_EQ(HandOverFile::path(c.runtimeDir.c_str(), c.user).toStdString(), c.expected) << c.name;
    EXPECT_EQ(HandOverFile::path(nullptr, self).toStdString(), "/tmp/olvex-vexa-env");
}

TEST(HandOverFile, TrustsOnlyTheUsersOrRootsRegularFileClosedToOthers)
{
    // Trusted means a regular file owned by the user or by root with no group or world write bit.
    // Others may still read it, as 0644 shows.
    expectRule(HandOverFile::isTrusted, {
        {"ours, 0644", S_IFREG | 0644, kUser, true},
        {"root's, 0644", S_IFREG | 0644, 0, true},
        {"ours, 0600", S_IFREG | 0600, kUser, true},
        {"a stranger's", S_IFREG | 0644, 4242, false},
        {"group-writable", S_IFREG | 0664, kUser, false},
        {"world-writable", S_IFREG | 0666, 0, false},
        {"a fifo", S_IFIFO | 0644, kUser, false},
        {"a folder", S_IFDIR | 0755, kUser, false},
    });
}

TEST(HandOverFile, OpensOursAndRefusesAFifoALinkOrAStrangersFileAtOnce)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string base = dir.path().toStdString();
    for (const char *name : {"ours", "theirs"}) {
        const int fd = ::open((base + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    // Another account's file: as root, given away; else read as one that
    // is not ours.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown((base + "/theirs").c_str(), 4242, 4242), 0);
    }
    // As root, the other file is given to uid 4242 and read as root. Otherwise it stays ours and
    // is read as self + 1, so in both runs its owner differs from the reader.
    const uid_t self = root ? 0 : ::geteuid();
    const uid_t other = root ? 0 : self + 1;
    ASSERT_EQ(::mkfifo((base + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(::symlink((base + "/ours").c_str(), (base + "/link").c_str()), 0);

    // openForReading returns a descriptor or a negative errno. It gives -EPERM for a foreign owner
    // or a FIFO, -ELOOP for a link and -ENOENT for a missing file.
    const struct
    {
        const char *name;
        uid_t user;
        int expected; // 0: opened
    } cases[] = {
        {"ours", self, 0},
        {"theirs", other, -EPERM},
        {"fifo", self, -EPERM},
        {"link", self, -ELOOP},
        {"missing", self, -ENOENT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A FIFO no one writes would block an open that waits: run it where
        // a hang shows.
        auto opened = std::async(std::launch::async, [&] {
            // The returned int goes into UniqueFd whether it is a descriptor or an error code.
            return vexa::UniqueFd(HandOverFile::openForReading((base + "/" + c.name).c_str(), c.user));
        });
        ASSERT_EQ(opened.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        const vexa::UniqueFd got = opened.get();
        if (c.expected == 0) {
            ASSERT_TRUE(got.valid()) << got.get();
            // The opened descriptor carries FD_CLOEXEC, so it is not inherited across exec.
            EXPECT_NE(::fcntl(got.get(), F_GETFD) & FD_CLOEXEC, 0);
        } else {
            // On refusal, get() returns the negative errno itself.
            EXPECT_EQ(got.get(), c.expected);
        }
    }
}

} // namespace
