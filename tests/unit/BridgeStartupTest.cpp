// What the bridge daemons share at start-up: the lock file and the socket
// path of the user's container.
#include "DeviceBackoff.h"
#include "InstanceLock.h"
#include "SocketPath.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <chrono>
#include <map>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(InstanceLockPaths, HomeFallsBackToTheUserName)
{
    struct Case
    {
        std::map<std::string, std::string> env;
        QByteArray home;
    };
    const Case cases[] = {
        {{{"HOME", "/srv/alice"}}, "/srv/alice"},
        {{}, "/home/alice"},
        {{{"HOME", ""}}, ""},
    };
    for (const Case &c : cases) {
        const QByteArray home = InstanceLock::homeDirectory("alice", [&](const char *name) -> const char * {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        });
        EXPECT_EQ(home, c.home);
    }
    EXPECT_EQ(InstanceLock::lockPath("/home/alice", "olvex-vexa-audio"),
              "/home/alice/.vexa/olvex-vexa-audio.lock");
    // A long name is kept whole: cutting it would name another folder.
    EXPECT_EQ(InstanceLock::homeDirectory(QByteArray(2000, 'u'), [](const char *) { return nullptr; }),
              "/home/" + QByteArray(2000, 'u'));
}

class InstanceLockTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        folder = tmp.path().toUtf8() + "/.vexa";
        file = folder + "/olvex-vexa-audio.lock";
    }
    QTemporaryDir tmp;
    QByteArray folder, file;
};

TEST_F(InstanceLockTest, OneHolderAtATimeWithPrivateModes)
{
    InstanceLock first;
    ASSERT_TRUE(first.acquireAt(folder, file, nullptr));
    EXPECT_TRUE(fcntl(first.fd(), F_GETFD) & FD_CLOEXEC);
    struct stat st;
    ASSERT_EQ(stat(folder.constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat(file.constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    InstanceLock second;
    EXPECT_FALSE(second.acquireAt(folder, file, "retry"));
    EXPECT_EQ(second.fd(), -1);

    first.release();
    EXPECT_TRUE(second.acquireAt(folder, file, nullptr));
}

TEST_F(InstanceLockTest, AWorldWritableLeftoverIsNarrowedAndALinkRefused)
{
    ASSERT_EQ(mkdir(folder.constData(), 0700), 0);
    const int fd = open(file.constData(), O_CREAT | O_WRONLY, 0666);
    ASSERT_GE(fd, 0);
    fchmod(fd, 0666);
    close(fd);
    {
        InstanceLock lock;
        ASSERT_TRUE(lock.acquireAt(folder, file, nullptr));
        struct stat st;
        ASSERT_EQ(stat(file.constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    unlink(file.constData());
    const QByteArray target = tmp.path().toUtf8() + "/target";
    ASSERT_EQ(symlink(target.constData(), file.constData()), 0);
    InstanceLock lock;
    EXPECT_FALSE(lock.acquireAt(folder, file, nullptr));
    EXPECT_NE(access(target.constData(), F_OK), 0);
}

// A lock path longer than the 1,023 bytes the daemons' path buffers hold is
// refused whole; cut, it would name another file and lock that one.
TEST_F(InstanceLockTest, APathThatDoesNotFitIsRefusedNotCut)
{
    // Folders of 200 bytes, down to where the lock path has the wanted size.
    auto folderFor = [this](int lockPathSize) {
        const QByteArray tail = "/.vexa/olvex-vexa-audio.lock";
        QByteArray home = tmp.path().toUtf8();
        while (home.size() + tail.size() + 201 < lockPathSize)
            home += "/" + QByteArray(200, 'd');
        home += "/" + QByteArray(lockPathSize - tail.size() - home.size() - 1, 'h');
        EXPECT_TRUE(QDir().mkpath(QString::fromUtf8(home)));
        return home;
    };
    for (const int size : {1023, 1024, 1030}) {
        const QByteArray home = folderFor(size);
        const QByteArray path = InstanceLock::lockPath(home, "olvex-vexa-audio");
        ASSERT_EQ(path.size(), size);
        InstanceLock lock;
        EXPECT_EQ(lock.acquireAt(InstanceLock::lockDirectory(home), path, nullptr), size <= 1023) << size;
        EXPECT_EQ(access(path.constData(), F_OK) == 0, size <= 1023) << size;
        // Nothing was made at the path cut to 1,023 bytes either.
        if (size > 1023) {
            EXPECT_NE(access(path.left(1023).constData(), F_OK), 0) << size;
        }
    }
}

TEST(SocketPathFor, OnlyTheUserWhoseUidWeAreGetsAPath)
{
    EXPECT_EQ(bridge::socketPathFor("root", 0, "/sockets/vexa_audio_playback"),
              "/var/lib/vexa/vexa-0-root/sockets/vexa_audio_playback");
    EXPECT_EQ(bridge::socketPathFor("root", 4242, "/sockets/vexa_sensors"), "");
    EXPECT_EQ(bridge::socketPathFor("no-such-user-here", 0, "/sockets/vexa_gps"), "");
    EXPECT_EQ(bridge::socketPathFor("", 0, "/sockets/vexa_gps"), "");
}

// A sound device that fails to open is tried again only after a pause:
// 100 ms, doubling to 5 s, and at once after an open that worked.
TEST(DeviceBackoff, PausesGrowFrom100msTo5sAndResetOnSuccess)
{
    using namespace std::chrono;
    DeviceBackoff::Clock::time_point now{};
    std::vector<long> slept;
    DeviceBackoff backoff([&](DeviceBackoff::Clock::duration d) {
        slept.push_back(long(duration_cast<milliseconds>(d).count()));
        now += d;
    }, [&] { return now; });

    backoff.waitTurn();   // nothing failed yet: no wait
    for (int i = 0; i < 8; ++i) {
        backoff.failed();
        backoff.waitTurn();
    }
    EXPECT_EQ(slept, (std::vector<long>{100, 200, 400, 800, 1600, 3200, 5000, 5000}));

    // Time that passed counts: a client that comes late waits only the rest.
    backoff.failed();
    now += milliseconds(4000);
    slept.clear();
    backoff.waitTurn();
    EXPECT_EQ(slept, (std::vector<long>{1000}));

    backoff.succeeded();
    slept.clear();
    backoff.waitTurn();
    backoff.failed();
    backoff.waitTurn();
    EXPECT_EQ(slept, (std::vector<long>{100}));
}

} // namespace
