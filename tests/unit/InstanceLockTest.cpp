// The single-instance lock every daemon takes, with each program's own
// settings: the folder and file modes, one holder at a time, planted links,
// how a held lock is tried again, and the paths the programs build.

#include "AppstreamStartup.h"
#include "FileChecks.h"
#include "FileWatcherLock.h"
#include "InstanceLock.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

using vexa::InstanceLock;
using Outcome = InstanceLock::Outcome;

namespace {

// The descriptors this process holds open on the file at `path`.
std::vector<int> descriptorsOn(const QByteArray &path)
{
    std::vector<int> found;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &entry : fds.entryList(QDir::Files | QDir::System)) {
        if (QFile::symLinkTarget(fds.filePath(entry)).toUtf8() == path)
            found.push_back(entry.toInt());
    }
    return found;
}

// One program's settings for a home folder, as the program builds them.
struct Program
{
    const char *name;
    std::function<InstanceLock::Settings(const QByteArray &home)> settings;
    mode_t fileMode;
    // How many failed tries a second instance reports before it gives up.
    int reportedTriesWhileHeld;
};

const Program kPrograms[] = {
    {"the manager and the bridges",
     [](const QByteArray &home) { return InstanceLock::userLock(home, "olvex-vexa-audio"); }, 0600, 0},
    {"the file watcher", [](const QByteArray &home) { return vexa::filewatcher::fileWatcherLock(QString::fromUtf8(home)); },
     0644, 0},
    {"the display bridge",
     [](const QByteArray &home) {
         return vexa::appstream::lockSettings(vexa::appstream::startPaths(home.constData(), "vexa-1000-alice"));
     },
     0644, 5},
};

class InstanceLockTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(tmp.isValid()); }

    // The settings of `program` for a fresh home below the temporary folder,
    // with the pause between tries taken out and the failed tries counted.
    InstanceLock::Settings settingsOf(const Program &program, const char *homeName = "home")
    {
        // Each homeName gives its own home below the temporary folder, so cases in one test do not
        // share a lock folder; only the home is made here, and the lock folder is left to acquire.
        const QByteArray home = tmp.path().toUtf8() + "/" + homeName;
        EXPECT_TRUE(QDir().mkpath(QString::fromUtf8(home)));
        InstanceLock::Settings settings = program.settings(home);
        // A zero pause keeps a program that tries a held lock several times from slowing the test.
        settings.pause = std::chrono::milliseconds(0);
        // The program's own callback is kept and still called after the count, so any reporting it
        // does still happens and can be checked.
        const auto reported = settings.afterFailedTry;
        // The callback captures this, so settings built here must not be used after the fixture is
        // gone.
        settings.afterFailedTry = [this, reported] {
            ++failedTries;
            if (reported)
                reported();
        };
        return settings;
    }

    QTemporaryDir tmp;
    int failedTries = 0;
};

TEST_F(InstanceLockTest, OneHolderAtATimeWithPrivateModes)
{
    // All three programs get the same home "home"; they can share it because their lock file names
    // differ, as EachProgramsFile shows.
    for (const Program &program : kPrograms) {
        SCOPED_TRACE(program.name);
        const InstanceLock::Settings settings = settingsOf(program);
        const QByteArray path = InstanceLock::path(settings);
        // The counter belongs to the fixture and would otherwise carry over from the previous
        // program in the loop.
        failedTries = 0;

        InstanceLock first;
        ASSERT_EQ(first.acquire(settings), Outcome::Taken);
        // Exactly one descriptor on the file while the lock is taken; it is kept to compare
        // against after the second, failed attempt.
        const std::vector<int> held = descriptorsOn(path);
        ASSERT_EQ(held.size(), 1u);
        // A descriptor without close-on-exec would pass the lock on to any program the daemon
        // starts.
        EXPECT_TRUE(closeOnExec(held[0]));
        // The folder is 0700 for every program, while the file's mode is each program's own.
        EXPECT_EQ(modeOf(settings.directory.toStdString()), 0700u);
        EXPECT_EQ(modeOf(path.toStdString()), program.fileMode);

        InstanceLock second;
        // Both streams are captured so the second attempt's output can be checked; standard output
        // is read back only to discard it.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(second.acquire(settings), Outcome::Held);
        const std::string err = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        // A failed attempt must close whatever it opened, so the holder's single descriptor is
        // still the only one on the file.
        EXPECT_EQ(descriptorsOn(path), held) << "a lock held elsewhere keeps no descriptor";
        EXPECT_EQ(failedTries, program.reportedTriesWhileHeld);
        std::string reported;
        // The expected standard error text is one line per reported try, so it is empty for
        // programs that report none.
        for (int i = 0; i < program.reportedTriesWhileHeld; ++i)
            reported += "Failed to lock file\n";
        EXPECT_EQ(err, reported);

        // After the holder lets go, the same object that got Held can take the lock.
        first.release();
        EXPECT_EQ(second.acquire(settings), Outcome::Taken);
    }
}

TEST_F(InstanceLockTest, AWorldWritableLeftoverFileIsNarrowedAndALinkRefused)
{
    for (const Program &program : kPrograms) {
        SCOPED_TRACE(program.name);
        const InstanceLock::Settings settings = settingsOf(program);
        const QByteArray path = InstanceLock::path(settings);
        ASSERT_TRUE(QDir().mkpath(QString::fromUtf8(settings.directory)));
        // The leftover file is made world-writable on purpose; open's mode is narrowed by the
        // umask, so fchmod sets 0666 exactly.
        const int fd = open(path.constData(), O_CREAT | O_WRONLY, 0666);
        ASSERT_GE(fd, 0);
        fchmod(fd, 0666);
        close(fd);
        {
            // Scoped so this lock object is gone before the file is replaced by a link.
            InstanceLock lock;
            ASSERT_EQ(lock.acquire(settings), Outcome::Taken);
            EXPECT_EQ(modeOf(path.toStdString()), program.fileMode);
        }
        unlink(path.constData());
        // The target is never created, so the link dangles; an open that followed it with O_CREAT
        // would make the target.
        const QByteArray target = tmp.path().toUtf8() + "/target";
        ASSERT_EQ(symlink(target.constData(), path.constData()), 0);
        InstanceLock lock;
        EXPECT_EQ(lock.acquire(settings), Outcome::NotOpened);
        // The refused open must not have created the target through the link.
        EXPECT_NE(access(target.constData(), F_OK), 0);
        // Removed so no dangling link is left in the shared lock folder.
        unlink(path.constData());
    }
}

TEST_F(InstanceLockTest, HowEachProgramTakesItsFolder)
{
    // The file watcher makes a missing home too; the bridges' lock needs it.
    {
        InstanceLock::Settings watcher = settingsOf(kPrograms[1]);
        // Two folders above the lock folder are missing; the watcher makes all of them and gives
        // the last one 0700.
        watcher.directory = tmp.path().toUtf8() + "/missing/home/.vexa";
        InstanceLock lock;
        EXPECT_EQ(lock.acquire(watcher), Outcome::Taken);
        EXPECT_EQ(modeOf(watcher.directory.toStdString()), 0700u);

        InstanceLock::Settings bridge = settingsOf(kPrograms[0]);
        // The parent of the lock folder does not exist, and the bridges' lock makes only the last
        // folder, so its mkdir fails.
        bridge.directory = tmp.path().toUtf8() + "/absent/.vexa";
        testing::internal::CaptureStderr();
        EXPECT_EQ(lock.acquire(bridge), Outcome::NotOpened);
        // Only the prefix of the message is checked; the error text after it depends on the
        // system.
        EXPECT_NE(testing::internal::GetCapturedStderr().find("mkdir lock directory: "), std::string::npos);
    }
    // A folder that cannot be made is the file watcher's own failure.
    {
        InstanceLock::Settings watcher = settingsOf(kPrograms[1]);
        const QByteArray file = tmp.path().toUtf8() + "/plain";
        const int fd = open(file.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        // A regular file as the parent makes the folder impossible to create; the watcher reports
        // that as NoFolder, not NotOpened.
        watcher.directory = file + "/.vexa";
        InstanceLock lock;
        EXPECT_EQ(lock.acquire(watcher), Outcome::NoFolder);
    }
    // The display bridge's folder may lie in /tmp: one of ours left open to
    // others is made private again, a link in its place is refused, and one
    // someone else made is not used.
    {
        const InstanceLock::Settings display = settingsOf(kPrograms[2], "display");
        // The folder is made beforehand and opened to everyone, as one left behind would be.
        ASSERT_TRUE(QDir().mkpath(QString::fromUtf8(display.directory)));
        ASSERT_EQ(chmod(display.directory.constData(), 0777), 0);
        InstanceLock lock;
        EXPECT_EQ(lock.acquire(display), Outcome::Taken);
        EXPECT_EQ(modeOf(display.directory.toStdString()), 0700u);
        // Released before the same object is used on the linked folder.
        lock.release();

        InstanceLock::Settings linked = display;
        linked.directory = tmp.path().toUtf8() + "/linked";
        // The link points at the real, now private folder, and is still refused.
        ASSERT_EQ(symlink(display.directory.constData(), linked.directory.constData()), 0);
        EXPECT_EQ(lock.acquire(linked), Outcome::NoFolder);

        // Giving a folder to another owner needs root, so this case only runs as root.
        if (geteuid() == 0) {
            InstanceLock::Settings foreign = display;
            foreign.directory = tmp.path().toUtf8() + "/foreign";
            ASSERT_EQ(mkdir(foreign.directory.constData(), 0777), 0);
            ASSERT_EQ(chown(foreign.directory.constData(), 4242, 4242), 0);
            EXPECT_EQ(lock.acquire(foreign), Outcome::NoFolder);
        }
    }
}

// Each way a lock is not taken says why, so that a caller can tell another
// instance holding it from a lock nobody could take.
TEST_F(InstanceLockTest, EachFailureSaysWhy)
{
    // The holder lives outside the cases, so the lock it takes in "held by another" stays taken
    // while the case's own lock tries it.
    InstanceLock holder;
    // Makes an empty regular file where a folder is expected.
    const auto plainFile = [](const QByteArray &path) {
        const int fd = open(path.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    };
    struct Case
    {
        const char *name;
        // Settings are built lazily inside the loop, so each case's setup runs just before its own
        // attempt, in table order.
        std::function<InstanceLock::Settings()> settings;
        Outcome outcome;
        // The errno that error() reports after the attempt; 0 when the lock is taken.
        int error;
    };
    const Case cases[] = {
        {"free", [&] { return settingsOf(kPrograms[0], "free"); }, Outcome::Taken, 0},
        {"held by another",
         [&] {
             const InstanceLock::Settings settings = settingsOf(kPrograms[0], "held");
             EXPECT_EQ(holder.acquire(settings), Outcome::Taken);
             return settings;
         },
         Outcome::Held, EWOULDBLOCK},
        {"the folder is a file",
         [&] {
             InstanceLock::Settings settings = settingsOf(kPrograms[0], "file");
             // The same plain file at the folder gives ENOTDIR for both the audio lock and the
             // display bridge; only the outcome differs, NotOpened here and NoFolder below.
             plainFile(settings.directory);
             return settings;
         },
         Outcome::NotOpened, ENOTDIR},
        {"a link at the file",
         [&] {
             InstanceLock::Settings settings = settingsOf(kPrograms[0], "link");
             EXPECT_EQ(mkdir(settings.directory.constData(), 0700), 0);
             // A link at the lock file itself; ELOOP is what open reports for a final link when
             // links are not followed.
             EXPECT_EQ(symlink("/nowhere", InstanceLock::path(settings).constData()), 0);
             return settings;
         },
         Outcome::NotOpened, ELOOP},
        {"the display bridge's folder is a file",
         [&] {
             InstanceLock::Settings settings = settingsOf(kPrograms[2], "display-file");
             plainFile(settings.directory);
             return settings;
         },
         Outcome::NoFolder, ENOTDIR},
        {"too long a path",
         [&] {
             InstanceLock::Settings settings = settingsOf(kPrograms[0], "long");
             // A 1,100-byte name alone is longer than the 1,023-byte bound of the next test.
             settings.fileName = QByteArray(1100, 'l');
             return settings;
         },
         Outcome::PathTooLong, ENAMETOOLONG},
    };
    for (const Case &c : cases) {
        InstanceLock lock;
        EXPECT_EQ(lock.acquire(c.settings()), c.outcome) << c.name;
        // strerror in the message shows the error's text when the check fails.
        EXPECT_EQ(lock.error(), c.error) << c.name << ": " << strerror(lock.error());
    }
    if (geteuid() == 0) {
        InstanceLock::Settings foreign = settingsOf(kPrograms[2], "foreign");
        ASSERT_EQ(mkdir(foreign.directory.constData(), 0700), 0);
        // Another owner for a folder shaped like the display bridge's own; refused with EPERM.
        ASSERT_EQ(chown(foreign.directory.constData(), 4242, 4242), 0);
        InstanceLock lock;
        EXPECT_EQ(lock.acquire(foreign), Outcome::NoFolder);
        EXPECT_EQ(lock.error(), EPERM);
    }
}

// A lock path longer than the 1,023 bytes the bridges' path buffers hold is
// refused whole; cut, it would name another file and lock that one.
TEST_F(InstanceLockTest, ABridgePathThatDoesNotFitIsRefusedNotCut)
{
    // Folders of 200 bytes, down to where the lock path has the wanted size.
    auto homeFor = [this](int lockPathSize) {
        // The 28 bytes the audio lock adds after the home. For a 20-byte temporary path and a size
        // of 1023 the loop adds four 201-byte folders (home 824), then a last one of 1023 - 28 -
        // 824 - 1 = 170 bytes, giving a 995-byte home and a 1,023-byte path.
        const QByteArray tail = "/.vexa/olvex-vexa-audio.lock";
        QByteArray home = tmp.path().toUtf8();
        // Folders of 200 bytes keep each path component under the usual 255-byte name limit.
        while (home.size() + tail.size() + 201 < lockPathSize)
            home += "/" + QByteArray(200, 'd');
        home += "/" + QByteArray(lockPathSize - tail.size() - home.size() - 1, 'h');
        EXPECT_TRUE(QDir().mkpath(QString::fromUtf8(home)));
        return home;
    };
    // Sizes at the bound, one past it, and well past it.
    for (const int size : {1023, 1024, 1030}) {
        // userLock is called directly, since settingsOf would use a short fixed home name.
        const InstanceLock::Settings settings = InstanceLock::userLock(homeFor(size), "olvex-vexa-audio");
        const QByteArray path = InstanceLock::path(settings);
        ASSERT_EQ(path.size(), size);
        InstanceLock lock;
        EXPECT_EQ(lock.acquire(settings), size <= 1023 ? Outcome::Taken : Outcome::PathTooLong) << size;
        // The lock file exists exactly when it was taken.
        EXPECT_EQ(access(path.constData(), F_OK) == 0, size <= 1023) << size;
        // Nothing was made at the path cut to 1,023 bytes either.
        if (size > 1023) {
            EXPECT_NE(access(path.left(1023).constData(), F_OK), 0) << size;
        }
    }
}

// Only paths are built here, so the homes need not exist.
TEST(InstanceLockPaths, EachProgramsFile)
{
    struct Case
    {
        const char *name;
        InstanceLock::Settings settings;
        QByteArray path;
    };
    // Without HOME the display bridge's folder moves to /tmp, named after the runtime name given
    // to startPaths.
    const Case cases[] = {
        {"manager", InstanceLock::userLock("/home/alice", "olvex-vexa-manager"),
         "/home/alice/.vexa/olvex-vexa-manager.lock"},
        {"audio", InstanceLock::userLock("/home/alice", "olvex-vexa-audio"), "/home/alice/.vexa/olvex-vexa-audio.lock"},
        {"gps", InstanceLock::userLock("/home/alice", "olvex-vexa-gps-server"),
         "/home/alice/.vexa/olvex-vexa-gps-server.lock"},
        {"file watcher", vexa::filewatcher::fileWatcherLock(QStringLiteral("/home/alice")),
         "/home/alice/.vexa/olvex-vexa-filewatcher.lock"},
        {"display bridge", vexa::appstream::lockSettings(vexa::appstream::startPaths("/home/alice", "vexa-1000-alice")),
         "/home/alice/.vexa/olvex-vexa-appstream.lock"},
        {"display bridge without HOME", vexa::appstream::lockSettings(vexa::appstream::startPaths(nullptr, "vexa-1000-alice")),
         "/tmp/.vexa-vexa-1000-alice/olvex-vexa-appstream.lock"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(InstanceLock::path(c.settings), c.path) << c.name;
}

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
        // The lookup reads the case's map; a name not in it gives nullptr, as an unset variable
        // does.
        const QByteArray home = InstanceLock::homeDirectory("alice", [&](const char *name) -> const char * {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        });
        // HOME wins whenever it is set, even when empty; only an unset HOME falls back to /home/
        // and the user name.
        EXPECT_EQ(home, c.home);
    }
    // A long name is kept whole: cutting it would name another folder.
    EXPECT_EQ(InstanceLock::homeDirectory(QByteArray(2000, 'u'), [](const char *) { return nullptr; }),
              "/home/" + QByteArray(2000, 'u'));
}

} // namespace
