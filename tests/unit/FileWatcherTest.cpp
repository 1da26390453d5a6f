// The file watcher's decisions over bytes and paths: the container's list
// of installed applications, the custom-icon value, the inotify read
// buffer, which files become records under which container path, and the
// link keeping of the watch-path tables in a folder made per case.

#include "DesktopData.h"
#include "DirectoryCheckWorker.h"
#include "FileInotifyService.h"
#include "FileInotifyWatcher.h"
#include "FileWatcher.h"
#include "MediaQueue.h"

#include "QtPrinters.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTranslator>

#include <gtest/gtest.h>

#include <QTest>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using vexa::filewatcher::FileInotifyService;
using vexa::filewatcher::FileInotifyWatcher;
using namespace vexa::filewatcher::DesktopData;

// One application object for the whole test program, built on the first call and kept until exit.
// Cases that load translations or need an event loop call this first. argc and argv are static
// because QCoreApplication keeps referring to them for as long as it lives.
QCoreApplication &app()
{
    static int argc = 1;
    static char name[] = "filewatcher-test";
    static char *argv[] = {name, nullptr};
    // A function-local static is constructed only once, on the first call, so calling app() again
    // from later cases returns the same instance.
    static QCoreApplication instance(argc, argv);
    return instance;
}

// -- the container's list of installed applications ----------------------------

struct ListCase
{
    // Each case pairs the bytes of the container's list with whether hasInstalledApps should
    // report an application. The name labels a failure.
    const char *name;
    QByteArray json;
    bool installed;
};

// Only a JSON object whose "data" key holds a non-empty array counts. The array's elements are not
// examined, so [0] counts. An object under "data", a missing key, text that is not JSON or is cut
// off, empty input and a top-level array all count as nothing installed.
TEST(InstalledApps, OnlyANonEmptyDataArrayCounts)
{
    const std::vector<ListCase> cases = {
        {"one app", R"({"data": [{"package_name": "com.a"}]})", true},
        {"elements unread", R"({"data": [0]})", true},
        {"empty array", R"({"data": []})", false},
        {"object", R"({"data": {"package_name": "com.a"}})", false},
        {"no key", R"({"apps": [1]})", false},
        {"not JSON", "com.a\n", false},
        {"cut short", R"({"data": [1)", false},
        {"empty", "", false},
        {"top-level array", R"([{"data": [1]}])", false},
    };
    for (const ListCase &c : cases)
        EXPECT_EQ(hasInstalledApps(c.json), c.installed) << c.name;
}

// Each case gets a temporary folder of its own, standing for the container's root, that is removed
// with the fixture.
class ContainerFile : public testing::Test
{
protected:
    QString path(const char *name) const { return tmp.path() + QLatin1Char('/') + QLatin1String(name); }
    // Creates or truncates the file. An ASSERT failing here returns only from this helper, so the
    // calling case goes on.
    void write(const char *name, const QByteArray &data) const
    {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The QFile closes when it leaves scope, so the bytes are on disk before readContainerFile
        // reads them.
        file.write(data);
    }
    QTemporaryDir tmp;
};

TEST_F(ContainerFile, IsReadOnlyWhenARegularFileWithinTheBound)
{
    // Ten bytes, so a bound of 10 is met exactly and a bound of 9 is exceeded by one.
    write("list.json", "0123456789");
    // A link and a FIFO beside the regular file, to check that only a regular file named directly
    // is read.
    ASSERT_EQ(::symlink(QFile::encodeName(path("list.json")).constData(), QFile::encodeName(path("link")).constData()), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("fifo")).constData(), 0600), 0);

    QByteArray data;
    QString error;
    // A size equal to the bound is accepted: 10 bytes under a bound of 10 reads all of them.
    EXPECT_TRUE(readContainerFile(tmp.path(), QStringLiteral("list.json"), 10, &data, &error));
    EXPECT_EQ(data, "0123456789");

    // One byte over the bound is refused. The refusal leaves data empty and gives a reason in
    // error.
    EXPECT_FALSE(readContainerFile(tmp.path(), QStringLiteral("list.json"), 9, &data, &error));
    EXPECT_TRUE(data.isEmpty());
    EXPECT_FALSE(error.isEmpty());
    // Not followed: the container could point it at any host file.
    EXPECT_FALSE(readContainerFile(tmp.path(), QStringLiteral("link"), 100, &data, &error));
    // Not waited on.
    EXPECT_FALSE(readContainerFile(tmp.path(), QStringLiteral("fifo"), 100, &data, &error));
    EXPECT_FALSE(error.isEmpty());
    // A missing file fails without a reason, so a caller can tell absence apart from a refusal.
    EXPECT_FALSE(readContainerFile(tmp.path(), QStringLiteral("missing"), 100, &data, &error));
    EXPECT_TRUE(error.isEmpty());
}

// Each component of the relative path is checked, not only the last one. A link standing for
// data/local/tmp is refused even though the file it leads to is regular and small.
TEST_F(ContainerFile, IsNeverReachedThroughALinkOnTheWay)
{
    // The container's data/local/tmp made a link to a folder of the user's
    // holding a list of the very name.
    ASSERT_TRUE(QDir(tmp.path()).mkpath(QStringLiteral("users")));
    ASSERT_TRUE(QDir(tmp.path()).mkpath(QStringLiteral("container/data/local")));
    write("users/installed.json", R"({"data": [1]})");
    // container/data/local/tmp becomes a link to the users folder, which holds a file of the very
    // name being asked for.
    ASSERT_EQ(::symlink(QFile::encodeName(path("users")).constData(),
                        QFile::encodeName(path("container/data/local/tmp")).constData()),
              0);
    QByteArray data;
    QString error;
    EXPECT_FALSE(readContainerFile(path("container"), QStringLiteral("data/local/tmp/installed.json"), 100, &data,
                                   &error));
    EXPECT_TRUE(data.isEmpty());
    // The refusal names the link on the way, a text distinct from the size and file-type refusals.
    EXPECT_EQ(error.toStdString(), "a symbolic link on its way");

    // The link is replaced by a real folder holding a different list. The same call now succeeds,
    // which shows that the earlier refusal came from the link and not from the path.
    ASSERT_EQ(::unlink(QFile::encodeName(path("container/data/local/tmp")).constData()), 0);
    ASSERT_TRUE(QDir(tmp.path()).mkpath(QStringLiteral("container/data/local/tmp")));
    write("container/data/local/tmp/installed.json", R"({"data": [2]})");
    EXPECT_TRUE(readContainerFile(path("container"), QStringLiteral("data/local/tmp/installed.json"), 100, &data,
                                  &error));
    EXPECT_EQ(data, R"({"data": [2]})");
}

// -- custom icons ----------------------------------------------------------------

TEST(CustomIcon, IsAFileUriExceptOnEditionsThatTakeAPath)
{
    // Release bytes that name no special edition, so icon paths become file URIs.
    const QByteArray plain = "DISTRIB_ID=Olvex\nDISTRIB_DESCRIPTION=\"Olvex OS Home\"\n";
    struct Case
    {
        QByteArray lsbRelease;
        QByteArray icon;
        QByteArray value;
    };
    const std::vector<Case> cases = {
        {plain, "/usr/share/icons/a.png", "file:///usr/share/icons/a.png"},
        {plain, "file:///usr/share/icons/a.png", "file:///usr/share/icons/a.png"},
        {"", "/a.png", "file:///a.png"},
        {"DISTRIB_DESCRIPTION=\"Olvex OS Professional\"\n", "/a.png", "/a.png"},
        {"DISTRIB_DESCRIPTION=\"Olvex OS SP1\"\n", "/a.png", "/a.png"},
        {"DISTRIB_DESCRIPTION=\"Olvex OS SP2\"\n", "file:///a.png", "file:///a.png"},
        {"DISTRIB_DESCRIPTION=\"olvex os professional\"\n", "/a.png", "file:///a.png"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(customIconValue(c.lsbRelease, c.icon), c.value) << c.lsbRelease.constData();

    // The value's buffer holds 1,023 bytes and its zero.
    const QByteArray longIcon = "/" + QByteArray(2000, 'x');
    EXPECT_EQ(customIconValue(plain, longIcon), ("file://" + longIcon).left(1023));
}

TEST(CustomIcon, RefusesNullArgumentsAndMissingFiles)
{
    // A null path, a null icon, or a path that does not exist each give -1.
    EXPECT_EQ(setCustomIcon(nullptr, "/a.png"), -1);
    EXPECT_EQ(setCustomIcon("/tmp", nullptr), -1);
    EXPECT_EQ(setCustomIcon("/nonexistent/filewatcher-test/link", "/a.png"), -1);
}

// -- the inotify read buffer -------------------------------------------------------

QByteArray event(int wd, uint32_t mask, const QByteArray &name, uint32_t paddedLength)
{
    // Builds one raw inotify record by hand. The header is zeroed and is kHeaderSize bytes long.
    // The watch descriptor goes at offset 0, the mask at 4, the cookie at 8 (left zero) and the
    // name length at 12. The name follows, padded with zeros to paddedLength, so the header may
    // claim any length, true or not.
    QByteArray bytes(FileInotifyWatcher::kHeaderSize, '\0');
    std::memcpy(bytes.data(), &wd, 4);
    std::memcpy(bytes.data() + 4, &mask, 4);
    std::memcpy(bytes.data() + 12, &paddedLength, 4);
    return bytes + name + QByteArray(int(paddedLength) - name.size(), '\0');
}

TEST(InotifyBuffer, HandsOutWholeEventsAndDropsWhatIsCut)
{
    struct Case
    {
        const char *name;
        QByteArray buffer;
        // The names of the events takeEvent hands out, in buffer order. An empty list means
        // nothing was handed out.
        std::vector<QByteArray> names;   // the events handed out, in order
    };
    // In "name cut", the header claims 16 name bytes, but the buffer ends 24 bytes in. In "header
    // cut after one", one whole event is followed by 10 bytes, too few for a header. A claimed
    // 5,000-byte name does not fit the slot. 0xFFFFFFF0 claims far more than the 40 bytes present.
    const std::vector<Case> cases = {
        {"two events", event(1, IN_CREATE, "a.jpg", 16) + event(2, IN_MOVED_TO, "b", 4), {"a.jpg", "b"}},
        {"no name", event(1, IN_DELETE_SELF, "", 0), {""}},
        {"name cut", event(1, IN_CREATE, "a.jpg", 16).left(24), {}},
        {"header cut after one", event(1, IN_CREATE, "a", 4) + QByteArray(10, '\0'), {"a"}},
        {"name longer than the slot", event(1, IN_CREATE, "x", 5000), {}},
        {"length past the buffer", event(1, IN_CREATE, "x", 0xFFFFFFF0u).left(40), {}},
    };
    for (const Case &c : cases) {
        // Storage aligned for inotify_event and sized kSlotSize, which takeEvent is given to hand
        // events out through.
        alignas(inotify_event) char slot[FileInotifyWatcher::kSlotSize];
        // takeEvent advances offset past each record it consumes, including a cut or oversized
        // tail, until it returns null.
        int offset = 0;
        int length = c.buffer.size();
        std::vector<QByteArray> names;
        while (const inotify_event *e = FileInotifyWatcher::takeEvent(c.buffer.constData(), offset, length, slot,
                                                                         sizeof slot))
            names.push_back(QByteArray(e->name, int(strnlen(e->name, e->len))));
        EXPECT_EQ(names, c.names) << c.name;
        // In every case the whole buffer is consumed. A bad tail is dropped, not kept back for the
        // next read.
        EXPECT_EQ(offset, length) << c.name;
    }
}

// -- which files become records ------------------------------------------------------

TEST(MediaRecord, PicturesAndVideosInTheHomeGoUnderTheAndroidFolder)
{
    // The home folder the paths are judged against.
    const QString home = QStringLiteral("/home/alice");
    struct Case
    {
        QString path;
        QString mime;
        bool candidate;
    };
    // Only image/ and video/ types in lower case are candidates. The path must lie under the home
    // followed by a slash, so a neighbouring home whose name starts the same way does not count.
    // The comparison is case-sensitive, and paths under other roots are excluded.
    const std::vector<Case> cases = {
        {"/home/alice/Pictures/a.jpg", "image/jpeg", true},
        {"/home/alice/Videos/b.mp4", "video/mp4", true},
        {"/home/alice/Music/c.mp3", "audio/mpeg", false},
        {"/home/alice/Documents/d.txt", "text/plain", false},
        {"/home/alice/Pictures/e.jpg", "IMAGE/JPEG", false},
        {"/home/alicia/Pictures/a.jpg", "image/jpeg", false},
        {"/home/Alice/Pictures/a.jpg", "image/jpeg", false},
        {"/media/alice/Pictures/a.jpg", "image/jpeg", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(FileInotifyService::isMediaCandidate(home, c.path, c.mime), c.candidate) << c.path.toStdString();

    // The home prefix is replaced by the container's storage prefix, and the rest of the path is
    // kept with its leading slash, hence the double slash.
    EXPECT_EQ(FileInotifyService::containerPath(home, "/home/alice/Pictures/a.jpg"),
              QStringLiteral("/storage/emulated/0/0-Tavrin文件//Pictures/a.jpg"));
    // Non-ASCII folder and file names are carried over byte for byte.
    EXPECT_EQ(FileInotifyService::containerPath(home, "/home/alice/图片/猫.png"),
              QStringLiteral("/storage/emulated/0/0-Tavrin文件//图片/猫.png"));
}

// A tree as deep as a path allows (the container's side can make one in the
// user's folders) is walked one level per call. Each level must cost little
// stack: on a thread of 1 MiB, 300 levels of 8 KiB path buffers would not fit
// (a path's 4,096 bytes allow some 2,000 levels on the event thread's 8 MiB).
TEST(MediaWalk, ADeepTreeIsWalkedWithoutExhaustingTheStack)
{
    QTemporaryDir tmp;
    // The tree is built with descriptor-relative calls, so no path string grows and each level's
    // name is just "d".
    int level = ::open(QFile::encodeName(tmp.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(level, 0);
    for (int depth = 0; depth < 300; ++depth) {
        ASSERT_EQ(::mkdirat(level, "d", 0700), 0);
        // The next level is opened relative to its parent and the parent is then closed, so one
        // descriptor is held at a time over 300 levels.
        const int next = ::openat(level, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(level);
        ASSERT_GE(next, 0);
        level = next;
    }
    ::close(level);

    // The service is a single shared instance and must be initialised (0) before a root is added.
    FileInotifyService *service = FileInotifyService::instance();
    ASSERT_EQ(service->init(), 0);
    struct Walk
    {
        QString root;
        // Starts at 1, a value addRootPath does not return in this test (0 or -1), so a walk that
        // never ran cannot pass.
        int result = 1;
        // A static member is needed because pthread_create takes a plain function pointer. The
        // Walk itself travels as the void* argument.
        static void *run(void *self)
        {
            auto *walk = static_cast<Walk *>(self);
            walk->result = FileInotifyService::instance()->addRootPath(walk->root, false);
            return nullptr;
        }
    } walk{tmp.path()};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // 1 MiB of stack instead of the usual 8 MiB of a main thread. A walk that recursed with large
    // path buffers per level would overflow it at 300 levels.
    pthread_attr_setstacksize(&attributes, 1024 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, &Walk::run, &walk), 0);
    // Joined before result is read, so the write in run() is complete and visible.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(walk.result, 0);
    // A root that does not exist is refused with -1.
    EXPECT_EQ(service->addRootPath(tmp.path() + "/missing", false), -1);
}

// -- the queue of files on their way to the manager ------------------------------------

// The paths of queue entries, in their order.
QStringList paths(const QList<vexa::filewatcher::MediaQueue::Entry> &entries)
{
    // Lists the paths of entries as poll returned them, so whole lists can be compared in order.
    QStringList list;
    for (const auto &entry : entries)
        list << entry.path;
    return list;
}

// The manager took the record of entry `id`.
void taken(vexa::filewatcher::MediaQueue &queue, uint64_t id)
{
    // send(id) must succeed, marking the record as on its way, and sent(true) reports that the
    // manager took it, which removes the entry from the queue.
    ASSERT_TRUE(queue.send(id));
    queue.sent(true);
}

TEST(MediaQueue, AFileGoesOnceItsSizeHoldsStillAndStaysUntilTaken)
{
    using namespace std::chrono_literals;
    vexa::filewatcher::MediaQueue queue;
    // A default time point, the clock's zero. The queue's interval between looks is 100 ms in
    // these cases.
    const vexa::filewatcher::MediaQueue::Clock::time_point t0;
    QMap<QString, int64_t> sizes{{"/h/a.jpg", 10}, {"/h/b.jpg", 5}, {"/h/c.jpg", 7}};
    // -1 stands for a file that no longer exists.
    auto sizeOf = [&sizes](const QString &path) { return sizes.value(path, -1); };
    using Added = vexa::filewatcher::MediaQueue::Added;
    EXPECT_EQ(queue.add("/h/a.jpg"), Added::Queued);
    EXPECT_EQ(queue.add("/h/b.jpg"), Added::Queued);
    EXPECT_EQ(queue.add("/h/c.jpg"), Added::Queued);
    // Adding a path already queued changes nothing and answers Known.
    EXPECT_EQ(queue.add("/h/a.jpg"), Added::Known) << "a path is queued once";

    // The first poll takes each file's first look. No file can have held still yet.
    EXPECT_EQ(paths(queue.poll(sizeOf, t0)), QStringList());
    sizes["/h/b.jpg"] = 50;       // still growing
    sizes.remove("/h/c.jpg");     // gone before it was delivered
    // At 100 ms, a.jpg is still 10 and goes. b.jpg went from 5 to 50 and waits for another look.
    // c.jpg answers -1 and is dropped.
    const auto stable = queue.poll(sizeOf, t0 + 100ms);
    EXPECT_EQ(paths(stable), QStringList{"/h/a.jpg"});
    // a.jpg counts as queued until taken, so the queue holds a and b.
    EXPECT_EQ(queue.size(), 2);
    // Not taken (the manager was away): it comes again, ahead of b, in order.
    EXPECT_EQ(paths(queue.poll(sizeOf, t0 + 200ms)), (QStringList{"/h/a.jpg", "/h/b.jpg"}));
    taken(queue, stable.constFirst().id);
    EXPECT_EQ(paths(queue.poll(sizeOf, t0 + 300ms)), QStringList{"/h/b.jpg"});
    // c.jpg was dropped when it vanished, so adding it again queues it afresh.
    EXPECT_EQ(queue.add("/h/c.jpg"), Added::Queued) << "a path gone from the queue may come again";
}

// Each file keeps its own time: its first look when it is found, its second
// one interval later, whatever the looks at the others.
TEST(MediaQueue, AFileFoundIsLookedAtOnceAndGoesOneIntervalLater)
{
    using namespace std::chrono_literals;
    vexa::filewatcher::MediaQueue queue;
    const vexa::filewatcher::MediaQueue::Clock::time_point t0;
    // The answer nextLook gives when no look is due.
    const vexa::filewatcher::MediaQueue::Clock::time_point idle = t0 + 1h;
    QMap<QString, int64_t> sizes{{"/h/old.jpg", 3}, {"/h/new.jpg", 9}};
    auto sizeOf = [&sizes](const QString &path) { return sizes.value(path, -1); };
    EXPECT_EQ(queue.nextLook(idle), idle) << "nothing queued, nothing due";
    queue.add("/h/old.jpg");
    // A freshly found file is due at once, at or before t0.
    EXPECT_LE(queue.nextLook(idle), t0) << "a file just found is due at once";
    EXPECT_EQ(paths(queue.poll(sizeOf, t0)), QStringList());
    // After a first look at t0, the second is due one interval later.
    EXPECT_EQ(queue.nextLook(idle), t0 + 100ms);

    queue.add("/h/new.jpg");
    // Added at 30 ms, new.jpg is due at once. Old.jpg is not due until 100 ms, so this poll looks
    // at new.jpg only.
    EXPECT_EQ(paths(queue.poll(sizeOf, t0 + 30ms)), QStringList()) << "only the new one is looked at";
    EXPECT_EQ(queue.nextLook(idle), t0 + 100ms);
    const auto first = queue.poll(sizeOf, t0 + 100ms);
    EXPECT_EQ(paths(first), QStringList{"/h/old.jpg"});
    taken(queue, first.constFirst().id);
    // Once old.jpg is taken, the earliest look left is new.jpg's second look: 30 ms plus 100 ms.
    EXPECT_EQ(queue.nextLook(idle), t0 + 130ms);
    EXPECT_EQ(paths(queue.poll(sizeOf, t0 + 129ms)), QStringList()) << "not a full interval yet";
    EXPECT_EQ(paths(queue.poll(sizeOf, t0 + 130ms)), QStringList{"/h/new.jpg"});
}

// A file whose size the event's own look saw counts its interval from that
// look: it is not looked at again when queued, and goes one interval after
// the event. One seen before its bytes were written waits one more interval.
TEST(MediaQueue, AFileSeenWhenFoundGoesOneIntervalAfterThatLook)
{
    using namespace std::chrono_literals;
    // t0 lies an hour after the clock's zero.
    vexa::filewatcher::MediaQueue queue;
    const vexa::filewatcher::MediaQueue::Clock::time_point t0 = vexa::filewatcher::MediaQueue::Clock::time_point() + 1h;
    const vexa::filewatcher::MediaQueue::Clock::time_point idle = t0 + 1h;
    QMap<QString, int64_t> sizes{{"/h/moved.jpg", 9}, {"/h/shot.jpg", 4116}};
    // Counts calls to sizeOf, to prove which polls look at files.
    int looks = 0;
    auto sizeOf = [&](const QString &path) {
        ++looks;
        return sizes.value(path, -1);
    };
    using Added = vexa::filewatcher::MediaQueue::Added;
    // The size the event saw counts as the first look, taken at t0.
    EXPECT_EQ(queue.add("/h/moved.jpg", 9, t0), Added::Queued);
    // The event saw 0 bytes, but the file now holds 4,116, so the second look will disagree.
    EXPECT_EQ(queue.add("/h/shot.jpg", 0, t0 + 1ms), Added::Queued) << "seen before its bytes were written";
    // The earliest second look is moved.jpg's, at t0 + 100 ms. Nothing is due at once because each
    // first look came from the event.
    EXPECT_EQ(queue.nextLook(idle), t0 + 100ms) << "not due at once: the first look was the event's";
    EXPECT_EQ(paths(queue.poll(sizeOf, t0 + 2ms)), QStringList());
    EXPECT_EQ(looks, 0);
    // One microsecond short of the interval: nothing is due.
    EXPECT_EQ(paths(queue.poll(sizeOf, t0 + 100ms - 1us)), QStringList()) << "not a full interval yet";
    const auto first = queue.poll(sizeOf, t0 + 100ms);
    EXPECT_EQ(paths(first), QStringList{"/h/moved.jpg"});
    taken(queue, first.constFirst().id);
    // The look at 101 ms sees 4,116 against the event's 0, so shot.jpg waits one more interval
    // from this look.
    EXPECT_EQ(paths(queue.poll(sizeOf, t0 + 101ms)), QStringList()) << "it grew since the event's look";
    EXPECT_EQ(paths(queue.poll(sizeOf, t0 + 201ms)), QStringList{"/h/shot.jpg"});
    // Three looks in all: moved.jpg at 100 ms, shot.jpg at 101 ms and 201 ms.
    EXPECT_EQ(looks, 3);
}

// A file found still while the manager is away keeps its place: one found
// after it, whose own look falls due first, does not overtake it.
TEST(MediaQueue, AStillFileNotTakenKeepsItsPlaceBetweenItsLooks)
{
    using namespace std::chrono_literals;
    vexa::filewatcher::MediaQueue queue;
    const vexa::filewatcher::MediaQueue::Clock::time_point t0;
    QMap<QString, int64_t> sizes{{"/h/p2.jpg", 4}, {"/h/p3.jpg", 4}};
    auto sizeOf = [&sizes](const QString &path) { return sizes.value(path, -1); };
    queue.add("/h/p2.jpg");
    EXPECT_EQ(paths(queue.poll(sizeOf, t0)), QStringList());
    queue.add("/h/p3.jpg");
    EXPECT_EQ(paths(queue.poll(sizeOf, t0 + 50ms)), QStringList());
    // p2.jpg was 4 at t0 and at 100 ms, so it goes. No taken() follows, so it stays queued.
    EXPECT_EQ(paths(queue.poll(sizeOf, t0 + 100ms)), QStringList{"/h/p2.jpg"}) << "not taken: the manager is away";
    // p3.jpg's second look, at 150 ms, agrees. Both are listed in the order they were found.
    EXPECT_EQ(paths(queue.poll(sizeOf, t0 + 150ms)), (QStringList{"/h/p2.jpg", "/h/p3.jpg"}));
    // No look is due at 170 ms, yet poll hands out every still entry not taken, again in found
    // order.
    EXPECT_EQ(paths(queue.poll(sizeOf, t0 + 170ms)), (QStringList{"/h/p2.jpg", "/h/p3.jpg"}))
        << "the manager is back between the looks of both";
    // p2.jpg's look at 200 ms now sees 9 against 4, so it is no longer still and is left out until
    // its look at 300 ms agrees.
    sizes["/h/p2.jpg"] = 9; // written again: it waits for its next look
    EXPECT_EQ(paths(queue.poll(sizeOf, t0 + 200ms)), QStringList{"/h/p3.jpg"});
    EXPECT_EQ(paths(queue.poll(sizeOf, t0 + 250ms)), QStringList{"/h/p3.jpg"});
    // Once p2.jpg holds still again, it returns ahead of p3.jpg, in the place it was found in,
    // instead of behind it.
    EXPECT_EQ(paths(queue.poll(sizeOf, t0 + 300ms)), (QStringList{"/h/p2.jpg", "/h/p3.jpg"}));
}

// Past the bound nothing more is taken in, and nothing queued is dropped: the
// finder is told, and looks again once the queue is half empty. An entry
// taken back (its writer is still at it) leaves, unless its record is on its
// way.
TEST(MediaQueue, PastTheLimitNothingMoreIsTakenInAndNothingQueuedIsDropped)
{
    using namespace std::chrono_literals;
    using vexa::filewatcher::MediaQueue;
    using Added = MediaQueue::Added;
    MediaQueue queue;
    for (int i = 0; i < MediaQueue::kLimit; ++i)
        ASSERT_EQ(queue.add(QStringLiteral("/h/%1.jpg").arg(i)), Added::Queued);
    // Beyond kLimit, a new path is refused with Full and is not queued.
    EXPECT_EQ(queue.add("/h/past.jpg"), Added::Full);
    // A path already queued still answers Known when the queue is full.
    EXPECT_EQ(queue.add("/h/0.jpg"), Added::Known);
    EXPECT_EQ(queue.size(), MediaQueue::kLimit);
    EXPECT_TRUE(queue.contains("/h/0.jpg"));
    EXPECT_FALSE(queue.contains("/h/past.jpg"));
    EXPECT_FALSE(queue.hasRoom());

    // Every file is size 1 at every look, so two polls make all kLimit entries still.
    const auto sizeOf = [](const QString &) { return int64_t(1); };
    const MediaQueue::Clock::time_point t0;
    queue.poll(sizeOf, t0);
    const auto still = queue.poll(sizeOf, t0 + 100ms);
    ASSERT_EQ(still.size(), MediaQueue::kLimit);
    ASSERT_TRUE(queue.send(still[0].id));
    // While an entry's record is on its way, remove refuses to take it back.
    EXPECT_FALSE(queue.remove("/h/0.jpg")) << "its record is on its way";
    // sent(false) reports the record was not taken. The entry stays queued and may now be removed.
    queue.sent(false);
    EXPECT_TRUE(queue.remove("/h/0.jpg"));
    // A removed entry's id can no longer be sent, and a second remove finds nothing.
    EXPECT_FALSE(queue.send(still[0].id)) << "taken back, it does not go";
    EXPECT_FALSE(queue.remove("/h/0.jpg"));
    // The removal freed one place, so the path refused earlier now fits.
    EXPECT_EQ(queue.add("/h/past.jpg"), Added::Queued);

    // Takes kLimit/2 - 1 entries, still[1] up to still[kLimit/2 - 1]. With a kLimit of 1,000, 499
    // are taken and 501 remain.
    for (int i = 1; i < MediaQueue::kLimit / 2; ++i) {
        ASSERT_TRUE(queue.send(still[i].id));
        queue.sent(true);
    }
    EXPECT_EQ(queue.size(), MediaQueue::kLimit / 2 + 1);
    // At kLimit/2 + 1 entries the queue is not yet half empty, so hasRoom stays false.
    EXPECT_FALSE(queue.hasRoom());
    ASSERT_TRUE(queue.send(still[MediaQueue::kLimit / 2].id));
    queue.sent(true);
    // At kLimit/2 entries hasRoom turns true.
    EXPECT_TRUE(queue.hasRoom()) << "half empty: what was left out may be looked for";
}

// A file its writer closed, or one moved in, is whole when it is found: it
// goes at the next poll, without a second look, unless the records wait. One
// found by a walk goes once two looks agree.
TEST(MediaQueue, AWholeFileGoesAtTheNextPollAndOneFoundByAWalkOnceItHoldsStill)
{
    using namespace std::chrono_literals;
    using vexa::filewatcher::MediaQueue;
    MediaQueue queue;
    const MediaQueue::Clock::time_point t0 = MediaQueue::Clock::time_point() + 1h;
    QMap<QString, int64_t> sizes{{"/h/walked.jpg", 4}, {"/h/closed.jpg", 9}, {"/h/moved.jpg", 7}};
    int looks = 0;
    auto sizeOf = [&](const QString &path) {
        ++looks;
        return sizes.value(path, -1);
    };
    // Settling marks a file found by a walk. Its size seen at t0 counts as its first look, and a
    // second look must agree.
    queue.add("/h/walked.jpg", 4, t0, MediaQueue::Arrival::Settling);
    // Whole marks a file its writer closed: it needs no second look.
    queue.add("/h/closed.jpg", 9, t0, MediaQueue::Arrival::Whole);
    // Polling with Looks::Unsettled holds whole files back as well.
    EXPECT_EQ(paths(queue.poll(sizeOf, t0 + 1ms, MediaQueue::Looks::Unsettled)), QStringList())
        << "while the records wait, whole files wait too";
    // Under a normal poll, the whole file goes at once without any call to sizeOf.
    EXPECT_EQ(paths(queue.poll(sizeOf, t0 + 1ms)), QStringList{"/h/closed.jpg"});
    queue.add("/h/moved.jpg", 7, t0 + 2ms, MediaQueue::Arrival::Whole);
    EXPECT_EQ(paths(queue.poll(sizeOf, t0 + 2ms)), (QStringList{"/h/closed.jpg", "/h/moved.jpg"}));
    // No look was needed for either whole file.
    EXPECT_EQ(looks, 0);
    // walked.jpg's second look at 100 ms agrees with 4, so it joins the list ahead of the whole
    // files, in found order.
    EXPECT_EQ(paths(queue.poll(sizeOf, t0 + 100ms)), (QStringList{"/h/walked.jpg", "/h/closed.jpg", "/h/moved.jpg"}));
}

// While the records wait, a file found still is not looked at again, and no
// look of it is due; files still growing are looked at as before. Once the
// records may go, each still file gets one look, which decides.
TEST(MediaQueue, WhileRecordsWaitStillFilesAreLeftAlone)
{
    using namespace std::chrono_literals;
    using vexa::filewatcher::MediaQueue;
    MediaQueue queue;
    const MediaQueue::Clock::time_point t0;
    const MediaQueue::Clock::time_point idle = t0 + 1h;
    QMap<QString, int64_t> sizes{{"/h/still.jpg", 4}, {"/h/growing.mp4", 1}};
    QStringList looked;
    auto sizeOf = [&](const QString &path) {
        looked << path;
        return sizes.value(path, -1);
    };
    queue.add("/h/still.jpg");
    queue.add("/h/growing.mp4");
    // First looks for both files at t0.
    queue.poll(sizeOf, t0);
    sizes["/h/growing.mp4"] = 2;
    // Under Unsettled, still.jpg agrees at this look (4 and 4) and is listed. growing.mp4 went
    // from 1 to 2 and waits.
    EXPECT_EQ(paths(queue.poll(sizeOf, t0 + 100ms, MediaQueue::Looks::Unsettled)), QStringList{"/h/still.jpg"})
        << "it settled at this look";
    looked.clear();
    // still.jpg is settled and left alone, so the only look due is growing.mp4's at 200 ms.
    EXPECT_EQ(queue.nextLook(idle, MediaQueue::Looks::Unsettled), t0 + 200ms) << "only the growing file is due";
    // Only growing.mp4 is looked at. It holds still at 2 and is listed after still.jpg.
    EXPECT_EQ(paths(queue.poll(sizeOf, t0 + 10s, MediaQueue::Looks::Unsettled)), QStringList{"/h/growing.mp4"});
    EXPECT_EQ(looked, QStringList{"/h/growing.mp4"});
    // Both files are settled, so under Unsettled nothing is ever due.
    EXPECT_EQ(queue.nextLook(idle, MediaQueue::Looks::Unsettled), idle) << "nothing left to look at";

    sizes["/h/still.jpg"] = 8; // changed while it waited
    // Back under a normal poll, each still file gets one look. still.jpg's 8 against 4 sends it
    // back to waiting, while growing.mp4 still agrees.
    EXPECT_EQ(paths(queue.poll(sizeOf, t0 + 20s)), QStringList{"/h/growing.mp4"});
    // still.jpg's next look agrees at 8, and it returns in its found order.
    EXPECT_EQ(paths(queue.poll(sizeOf, t0 + 20s + 100ms)), (QStringList{"/h/still.jpg", "/h/growing.mp4"}));
}

// -- translations ----------------------------------------------------------------------

TEST(Translations, TheResourcesHoldTheDesktopFolderNamesInChinese)
{
    // A translator can only be installed once an application object exists.
    app();
    QTranslator translator;
    // Loads the compiled translation from the program's Qt resources, under :/translations/.
    ASSERT_TRUE(translator.load(QStringLiteral("olvex-vexa-filewatcher_zh_CN.qm"), QStringLiteral(":/translations/")));
    QCoreApplication::installTranslator(&translator);
    const QStringList names = vexa::filewatcher::FileWatcher::dataFolderNames();
    // Removed straight away, so later calls and later cases see the untranslated names.
    QCoreApplication::removeTranslator(&translator);
    // Each folder comes as a pair of names. Under the translator the first of each pair is
    // translated. Without it, each pair repeats the untranslated name.
    EXPECT_EQ(names, QStringList({"安卓数据", "Android_Data", "移动应用数据", "Mobile_App_Data", "QQ数据", "QQ_Data",
                                  "微信数据", "Wechat_Data"}));
    EXPECT_EQ(vexa::filewatcher::FileWatcher::dataFolderNames(),
              QStringList({"Android_Data", "Android_Data", "Mobile_App_Data", "Mobile_App_Data", "QQ_Data",
                           "QQ_Data", "Wechat_Data", "Wechat_Data"}));
}

// -- link keeping ---------------------------------------------------------------------------

// A home of its own (its desktop empty), so that the watcher's start-up
// clean-up touches nothing of the machine's.
class Links : public testing::Test
{
protected:
    // Points HOME and XDG_CONFIG_HOME into the case's folder before any watcher is built, so
    // whatever the watcher cleans up or reads at start-up lies inside it.
    void SetUp() override
    {
        app();
        ASSERT_TRUE(tmp.isValid());
        qputenv("HOME", QFile::encodeName(tmp.path()));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(tmp.path() + "/.config"));
        QDir(tmp.path()).mkpath("watched");
        QDir(tmp.path()).mkpath("real");
    }

    QString path(const QString &relative) const { return tmp.path() + QLatin1Char('/') + relative; }
    bool isLink(const QString &relative) const { return QFileInfo(path(relative)).isSymLink(); }
    // QFile::symLinkTarget gives an empty string for a path that is not a link.
    QString target(const QString &relative) const { return QFile::symLinkTarget(path(relative)); }

    QTemporaryDir tmp;
};

TEST_F(Links, RemoveLinkTakesLinksOnlyAndMakeLinkNeverReplaces)
{
    vexa::filewatcher::FileWatcher watcher;
    // A dangling link and a link to a real folder, to set against removeLink and makePlainLink.
    QFile::link(path("gone"), path("dangling"));
    QFile::link(path("real"), path("elsewhere"));

    // A dangling link is removed. A real folder is left standing, and a path with nothing there is
    // ignored.
    watcher.removeLink(path("dangling"));
    watcher.removeLink(path("real"));
    watcher.removeLink(path("nothing-here"));
    EXPECT_FALSE(QFileInfo(path("dangling")).isSymLink());
    EXPECT_TRUE(QFileInfo(path("real")).isDir());

    // An existing link keeps its target, an existing folder is not replaced, and only the free
    // name gets a new link to watched.
    watcher.makePlainLink(path("elsewhere"), path("watched"));
    watcher.makePlainLink(path("real"), path("watched"));
    watcher.makePlainLink(path("new"), path("watched"));
    EXPECT_EQ(target("elsewhere"), path("real"));
    EXPECT_FALSE(isLink("real"));
    EXPECT_EQ(target("new"), path("watched"));
    // The icon is best effort: a link whose icon cannot be set stays.
    watcher.makeLink(path("with-icon"), path("watched"), "/usr/share/icons/none.png");
    EXPECT_EQ(target("with-icon"), path("watched"));
}

TEST_F(Links, ADependLinkStandsWhileItsPathAndADependencyExist)
{
    // The entry keyed by watched asks for a link at "link" to "real" while watched exists and at
    // least one of dep-a and dep-b does.
    vexa::filewatcher::WatchPathTables tables;
    tables.dependPaths.insert(path("watched"), {path("real"), {path("dep-a"), path("dep-b")}, path("link"), "", true});
    vexa::filewatcher::FileWatcher watcher(tables);

    // watched exists but neither dependency does, so no link is made.
    watcher.refreshDependLink(path("watched"));
    EXPECT_FALSE(isLink("link")) << "no dependency yet";
    QDir(tmp.path()).mkpath("dep-b");
    watcher.refreshDependLink(path("watched"));
    EXPECT_EQ(target("link"), path("real"));
    // checkDependLink keeps the link while its conditions hold. Once dep-b is gone, the same call
    // removes it.
    watcher.checkDependLink(path("watched"));
    EXPECT_TRUE(isLink("link"));
    QDir(path("dep-b")).removeRecursively();
    watcher.checkDependLink(path("watched"));
    EXPECT_FALSE(isLink("link"));
    // Paths outside the table are nobody's.
    watcher.refreshDependLink(path("real"));
    watcher.checkDependLink(path("real"));
}

TEST_F(Links, WithEmptyTablesNothingIsStartedAndNoSlotActs)
{
    vexa::filewatcher::FileWatcher watcher;
    QSignalSpy checks(&watcher, &vexa::filewatcher::FileWatcher::check);
    // Started twice with empty tables: no check is emitted either time.
    watcher.startWatching();
    watcher.startWatching();
    // Each slot is invoked by name with a path argument, as a signal would deliver it.
    for (const char *slot : {"addWatchPath", "pendingAddWatchPath", "dependAddWatchPath", "linkAddWatchPath",
                             "directoryUpdated", "pendingDirectoryUpdated", "dependDirectoryUpdated",
                             "linkDirectoryUpdated", "fileUpdated", "storageStatusChanged"})
        QMetaObject::invokeMethod(&watcher, slot, Q_ARG(QString, path("watched")));
    EXPECT_EQ(checks.count(), 0);
    // QDir::System also lists broken links, so a dangling link left behind by any slot would show
    // up here.
    EXPECT_EQ(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
              QStringList({"real", "watched"}));
}

TEST_F(Links, ANormalPathGetsItsLinkBackWhenItReturns)
{
    vexa::filewatcher::WatchPathTables tables;
    // The entry keyed by watched asks for a link at "link" pointing to it.
    tables.normalPaths.insert(path("watched"), {path("link"), "", true});
    vexa::filewatcher::FileWatcher watcher(tables);
    QSignalSpy checks(&watcher, &vexa::filewatcher::FileWatcher::check);

    watcher.startWatching();
    // Starting emits one check, for the watched path with type 0.
    ASSERT_EQ(checks.count(), 1);
    EXPECT_EQ(checks.at(0), QVariantList({path("watched"), 0}));
    // The link is made asynchronously. qWaitFor runs the event loop for up to 5 s until it
    // appears.
    ASSERT_TRUE(QTest::qWaitFor([&] { return isLink("link"); }, 5000));
    EXPECT_EQ(target("link"), path("watched"));

    // Gone: the link goes and the worker waits; back: the link comes back.
    QDir(path("watched")).removeRecursively();
    // Once watched is removed the link is taken down, and it is made again when the folder comes
    // back.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !isLink("link"); }, 5000));
    QDir(tmp.path()).mkpath("watched");
    ASSERT_TRUE(QTest::qWaitFor([&] { return isLink("link"); }, 5000));
}

TEST(DirectoryCheckWorker, AnswersForItsOwnPathAndKnownChecksOnly)
{
    app();
    QTemporaryDir tmp;
    vexa::filewatcher::DirectoryCheckWorker worker(tmp.path());
    QSignalSpy add(&worker, &vexa::filewatcher::DirectoryCheckWorker::addPath);
    QSignalSpy pending(&worker, &vexa::filewatcher::DirectoryCheckWorker::pendingAddPath);
    QSignalSpy depend(&worker, &vexa::filewatcher::DirectoryCheckWorker::dependAddPath);
    QSignalSpy link(&worker, &vexa::filewatcher::DirectoryCheckWorker::linkAddPath);

    // A path other than the worker's own, and the types 4 and -1, emit nothing.
    worker.doCheck(tmp.path() + "/other", 0);
    worker.doCheck(tmp.path(), 4);
    worker.doCheck(tmp.path(), -1);
    EXPECT_EQ(add.count() + pending.count() + depend.count() + link.count(), 0);
    // Each of the types 0 to 3 emits exactly one signal. Between them they cover the four signals,
    // one apiece.
    for (int type = 0; type < 4; ++type)
        worker.doCheck(tmp.path(), type);
    EXPECT_EQ(std::vector<int>({add.count(), pending.count(), depend.count(), link.count()}),
              std::vector<int>({1, 1, 1, 1}));
}

} // namespace
