// How the file watcher finds files: the clock its rescans look back by, the
// user folders it watches (where, and under which name their files are
// reported), and the files it waits on until their writer closed them.

#include "FolderWalk.h"
#include "RescanClock.h"
#include "UnclosedFiles.h"
#include "UserFolders.h"

#include "QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using vexa::filewatcher::FolderWalk;
using vexa::filewatcher::RescanClock;
using vexa::filewatcher::UnclosedFiles;
using vexa::filewatcher::UserFolders;

constexpr int64_t kSecond = 1000000000;

int64_t seconds(double value)
{
    return int64_t(value * kSecond);
}

// -- the rescan clock --------------------------------------------------------------

// A moment taken, then the clocks as they read later: the earliest change time
// a file changed since the moment can have.
TEST(RescanClock, AMomentLooksBackByEveryStepTheWallClockTookBack)
{
    struct Case
    {
        const char *name;
        std::vector<RescanClock::Reading> later; // wall, steady
        int64_t changedSince;
    };
    const std::vector<Case> cases = {
        {"the clocks run together", {{seconds(1005), seconds(15)}}, seconds(1000)},
        {"the wall clock stepped back 30 s", {{seconds(975), seconds(15)}}, seconds(970)},
        {"the wall clock stepped forward", {{seconds(1100), seconds(15)}}, seconds(1000)},
        {"back, then forward again", {{seconds(975), seconds(15)}, {seconds(1010), seconds(20)}}, seconds(970)},
        {"slowed under a step at each reading, more in sum",
         {{seconds(1005) - 400000, seconds(15)}, {seconds(1010) - 800000, seconds(20)},
          {seconds(1015) - 1200000, seconds(25)}},
         seconds(1000) - 1200000},
        {"read a little apart, one way and back",
         {{seconds(1005) + 500000, seconds(15)}, {seconds(1010), seconds(20)}},
         seconds(1000)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RescanClock::Reading reading{seconds(1000), seconds(10)};
        RescanClock clock([&reading] { return reading; });
        const int64_t moment = clock.now();
        EXPECT_EQ(moment, seconds(1000));
        for (const RescanClock::Reading &next : c.later) {
            reading = next;
            clock.now();
        }
        EXPECT_EQ(clock.changedSince(moment), c.changedSince);
        EXPECT_EQ(clock.changedSince(clock.momentOf(seconds(972))), seconds(972))
            << "a change time read now is its own earliest";
        EXPECT_EQ(clock.changedSince(RescanClock::kAll), RescanClock::kAll);
        EXPECT_EQ(clock.changedSince(RescanClock::kNone), RescanClock::kNone);
    }
}

// The wall clock is 30 s ahead when a rescan's moment is taken, and is then
// set right: a file made after that has a change time 30 s before the moment,
// and a rescan from the moment finds it.
TEST(RescanClock, ARescanFromBeforeAStepBackFindsTheFilesChangedAfterIt)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    RescanClock::Reading reading = RescanClock::system();
    reading.wallNs += 30 * kSecond;
    RescanClock clock([&reading] { return reading; });
    FolderWalk walk([](const QString &) { return true; }, [](const QString &) { return true; }, clock);
    const int64_t moment = clock.now() - FolderWalk::kClockSlackNs;

    reading = RescanClock::system();
    const QString picture = tmp.path() + "/after-the-step.jpg";
    QFile file(picture);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    struct stat status;
    ASSERT_EQ(::lstat(QFile::encodeName(picture).constData(), &status), 0);
    ASSERT_LT(FolderWalk::changeTimeNs(status), moment) << "its change time lies before the moment";

    const auto found = walk.walk({FolderWalk::Folder{QFile::encodeName(tmp.path()), moment}});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, QFileInfo(picture).canonicalFilePath());
}

// -- user folders ------------------------------------------------------------------

struct stat statOf(mode_t type, uid_t owner)
{
    struct stat status{};
    status.st_mode = type | 0700;
    status.st_uid = owner;
    return status;
}

TEST(UserFolders, OnlyTheUsersOwnLinkToAFolderOfTheUsersIsFollowed)
{
    struct Case
    {
        const char *name;
        struct stat link;
        struct stat target;
        bool followed;
    };
    const uid_t me = 1000;
    const std::vector<Case> cases = {
        {"own link to own folder", statOf(S_IFLNK, me), statOf(S_IFDIR, me), true},
        {"own link to another's folder", statOf(S_IFLNK, me), statOf(S_IFDIR, 0), false},
        {"another's link to own folder", statOf(S_IFLNK, 1001), statOf(S_IFDIR, me), false},
        {"own link to own file", statOf(S_IFLNK, me), statOf(S_IFREG, me), false},
        {"a folder is no link", statOf(S_IFDIR, me), statOf(S_IFDIR, me), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(UserFolders::isOwnLink(c.link, c.target, me), c.followed) << c.name;
}

// A home with ~/Pictures the user's link to a folder on another disk,
// ~/Videos a link into ~/Documents, and ~/Music a real folder.
class Home : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        root = QFileInfo(tmp.path()).canonicalFilePath();
        home = root + "/home";
        for (const char *folder : {"/home/Documents/clips", "/home/Music", "/disk/Pictures/2024", "/disk/file"})
            ASSERT_TRUE(QDir().mkpath(root + folder));
        ASSERT_EQ(::symlink(QFile::encodeName(root + "/disk/Pictures").constData(),
                            QFile::encodeName(home + "/Pictures").constData()),
                  0);
        ASSERT_EQ(::symlink(QFile::encodeName(home + "/Documents/clips").constData(),
                            QFile::encodeName(home + "/Videos").constData()),
                  0);
    }

    QTemporaryDir tmp;
    QString root;
    QString home;
};

TEST_F(Home, AUserFolderIsWatchedWhereItIsAndItsFilesAreReportedUnderItsName)
{
    const uid_t me = ::getuid();
    struct Case
    {
        QString name;
        uid_t uid;
        QString place;
    };
    ASSERT_EQ(::symlink("/nowhere", QFile::encodeName(home + "/Dangling").constData()), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(root + "/disk/file").constData(), QFile::encodeName(home + "/Desktop").constData()), 0);
    const std::vector<Case> cases = {
        {home + "/Music", me, home + "/Music"},
        {home + "/Pictures", me, root + "/disk/Pictures"},
        {home + "/Pictures", me + 1, QString()}, // not the user's own link
        {home + "/Dangling", me, QString()},
        {home + "/Missing", me, QString()},
        {QString(), me, QString()},
    };
    for (const Case &c : cases)
        EXPECT_EQ(UserFolders::place(c.name, c.uid), c.place) << c.name.toStdString() << " for uid " << c.uid;

    UserFolders folders(me);
    for (const char *name : {"/Documents", "/Pictures", "/Videos", "/Music", "/Downloads"})
        folders.settle(home + name);
    EXPECT_TRUE(folders.isName(home + "/Downloads")) << "a missing folder is remembered";
    EXPECT_FALSE(folders.isName(home + "/Downloads/x"));

    const std::vector<std::pair<QString, QString>> reported = {
        {root + "/disk/Pictures/a.jpg", home + "/Pictures/a.jpg"},
        {root + "/disk/Pictures/2024/b.jpg", home + "/Pictures/2024/b.jpg"},
        {root + "/disk/Pictures", home + "/Pictures"},
        {root + "/disk/Picturesque/c.jpg", root + "/disk/Picturesque/c.jpg"},
        {home + "/Music/d.jpg", home + "/Music/d.jpg"},
        // Within ~/Documents and the place of ~/Videos: the nearer counts.
        {home + "/Documents/e.jpg", home + "/Documents/e.jpg"},
        {home + "/Documents/clips/f.mp4", home + "/Videos/f.mp4"},
    };
    for (const auto &[found, as] : reported)
        EXPECT_EQ(folders.reported(found), as) << found.toStdString();

    EXPECT_TRUE(folders.covers(root + "/disk/Pictures/2024"));
    EXPECT_TRUE(folders.covers(home + "/Music"));
    EXPECT_FALSE(folders.covers(home)) << "the home is watched for the folders' names only";
    EXPECT_FALSE(folders.covers(root + "/disk"));

    // rm ~/Pictures; mkdir ~/Pictures: a folder of its own now.
    ASSERT_TRUE(QFile::remove(home + "/Pictures"));
    EXPECT_EQ(folders.settle(home + "/Pictures"), QString());
    EXPECT_FALSE(folders.covers(root + "/disk/Pictures"));
    ASSERT_TRUE(QDir().mkdir(home + "/Pictures"));
    EXPECT_EQ(folders.settle(home + "/Pictures"), home + "/Pictures");
    EXPECT_EQ(folders.reported(home + "/Pictures/a.jpg"), home + "/Pictures/a.jpg");
}

// -- files being written ---------------------------------------------------------

TEST_F(Home, AFileBeingWrittenIsKnownByItsInodeAndTheListIsBounded)
{
    auto make = [](const QString &path) {
        const int fd = ::open(QFile::encodeName(path).constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ::close(fd);
        struct stat status{};
        ::lstat(QFile::encodeName(path).constData(), &status);
        return status;
    };
    UnclosedFiles files;
    const QString path = home + "/Music/a.jpg";
    const struct stat first = make(path);
    ASSERT_TRUE(files.add(path, first));
    EXPECT_TRUE(files.contains(path, first));
    // Another file moved over it: not the one whose writer was seen.
    const struct stat other = make(home + "/Music/b.jpg");
    ASSERT_EQ(::rename(QFile::encodeName(home + "/Music/b.jpg").constData(), QFile::encodeName(path).constData()), 0);
    EXPECT_FALSE(files.take(path, other));
    EXPECT_FALSE(files.contains(path, first)) << "a take under its name lets it go";

    // Full of files that are still there: a new one finds no place; once
    // they are gone, they are let go, within a hundred new files.
    for (int i = 0; i < UnclosedFiles::kLimit; ++i) {
        const QString name = home + QStringLiteral("/Documents/%1.jpg").arg(i);
        ASSERT_TRUE(files.add(name, make(name)));
    }
    EXPECT_FALSE(files.add(path, other));
    ASSERT_TRUE(QDir(home + "/Documents").removeRecursively());
    int refused = 0;
    while (!files.add(path, other) && refused < 100)
        ++refused;
    EXPECT_LT(refused, 100);
    EXPECT_TRUE(files.take(path, other));
}

} // namespace
