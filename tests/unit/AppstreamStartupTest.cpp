// The display bridge's start-up: the environment hand-over, the lock, the
// supervisor's verdicts, the display information and the container client
// without its peers.

#include "AppstreamStartup.h"
#include "DBusClient.h"
#include "InteractCommunicator.h"
#include "PropertyTable.h"
#include "Supervisor.h"
#include "SysLog.h"
#include "SyslogCapture.h"
#include "WakeupLimiter.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <boost/filesystem.hpp>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace vexa::appstream;

using vexa::appstream::EnvVariable;

namespace {

// Runs `run` while googletest captures stderr and returns the text written meanwhile; each call
// opens and closes exactly one stderr capture, so it can sit inside a stdout capture, as the
// supervisor tests do.
std::string readStderrOf(const std::function<void()> &run)
{
    testing::internal::CaptureStderr();
    run();
    return testing::internal::GetCapturedStderr();
}

} // namespace

// -- the environment hand-over ------------------------------------------------

TEST(AppstreamEnvFile, TakesOnlyTwoPartLinesOfTheManagersKeys)
{
    // Only lines that split at "=" into exactly two non-empty texts under an accepted name are
    // kept, in file order. "MESA_LOADER_DRIVER_OVERRIDE==i965" splits into the name, "" and
    // "i965"; dropping the empty part leaves two, so it is kept. "VEXA_ENV_DRI_DRIVER=iris=x"
    // leaves three and is refused. The last line has no newline and still counts.
    const QByteArray text = "QT_QPA_PLATFORMTHEME=wiva\n"
                            "MESA_LOADER_DRIVER_OVERRIDE=\n"          // nothing after "="
                            "VEXA_ENV_DRI_DRIVER=iris=x\n"            // three texts
                            "VEXA_ENV_DRI_DRIVER\n"                   // no "="
                            "=swrast\n"                               // no name
                            "MESA_LOADER_DRIVER_OVERRIDE==i965\n"     // empty part dropped
                            "LD_PRELOAD=/tmp/evil.so\n"               // not the manager's key
                            "PATH=/tmp\n"
                            "VEXA_ENV_DRI_DRIVER=iris";
    // The same key could come more than once, but only the last line of VEXA_ENV_DRI_DRIVER is
    // well formed, so it appears once.
    const std::vector<EnvVariable> expected = {
        {"QT_QPA_PLATFORMTHEME", "wiva"},
        {"MESA_LOADER_DRIVER_OVERRIDE", "i965"},
        {"VEXA_ENV_DRI_DRIVER", "iris"},
    };
    EXPECT_EQ(vexa::appstream::parseEnvText(text), expected);
}

TEST(AppstreamEnvFile, LoadsAFileOfOursAndRefusesOneOthersCanWriteOrALink)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray path = dir.filePath(QStringLiteral("env")).toUtf8();
    const QByteArray link = dir.filePath(QStringLiteral("link")).toUtf8();

    // open's mode applies only when the file is created and is reduced by the umask, so fchmod
    // sets the exact bits each step needs. This includes 0666, and 0644 again on the file that
    // already exists. An ASSERT inside this lambda leaves only the lambda.
    auto write = [&](const char *text, mode_t mode) {
        const int fd = open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text, strlen(text)), ssize_t(strlen(text)));
        fchmod(fd, mode);
        close(fd);
    };

    // Both variables are cleared first so a value inherited from the test's own environment cannot
    // make the later checks pass.
    unsetenv("VEXA_ENV_DRI_DRIVER");
    unsetenv("LD_PRELOAD");
    // Our own file, not writable by others: the accepted key is set, and the LD_PRELOAD line is
    // ignored because its name is not accepted.
    write("VEXA_ENV_DRI_DRIVER=iris\nLD_PRELOAD=/x.so\n", 0644);
    vexa::appstream::loadEnvFile(path.constData());
    EXPECT_STREQ(getenv("VEXA_ENV_DRI_DRIVER"), "iris");
    EXPECT_EQ(getenv("LD_PRELOAD"), nullptr);

    unsetenv("VEXA_ENV_DRI_DRIVER");
    // O_TRUNC reuses the same file; once it is writable by everyone the whole file is refused and
    // nothing is set.
    write("VEXA_ENV_DRI_DRIVER=planted\n", 0666);
    vexa::appstream::loadEnvFile(path.constData());
    EXPECT_EQ(getenv("VEXA_ENV_DRI_DRIVER"), nullptr);

    // Back at 0644 the file itself would be accepted, so only reaching it through a symbolic link
    // makes the load refuse it.
    write("VEXA_ENV_DRI_DRIVER=linked\n", 0644);
    ASSERT_EQ(symlink(path.constData(), link.constData()), 0);
    vexa::appstream::loadEnvFile(link.constData());
    EXPECT_EQ(getenv("VEXA_ENV_DRI_DRIVER"), nullptr);

    // A missing file is no error for the start-up.
    vexa::appstream::loadEnvFile(dir.filePath(QStringLiteral("missing")).toUtf8().constData());
    EXPECT_EQ(getenv("VEXA_ENV_DRI_DRIVER"), nullptr);
}

// -- names, paths and the lock ------------------------------------------------

TEST(AppstreamStartPaths, FollowHomeOrFallBackToTmp)
{
    // With a home directory, the lock folder and the no-fork flag both sit under it; the expected
    // strings are compared byte for byte.
    const vexa::appstream::StartPaths withHome = vexa::appstream::startPaths("/home/alice", "vexa-1000-alice");
    EXPECT_EQ(withHome.lockDirectory, QByteArray("/home/alice/.vexa"));
    EXPECT_EQ(withHome.lockFile, QByteArray("//home/alice/.vexa/olvex-vexa-appstream.lock"));
    EXPECT_EQ(withHome.noForkFlag, QByteArray("/home/alice/.config/vexa/appstream_no_fork"));

    // With no home, the lock folder moves under /tmp and takes the second argument into its name,
    // while the flag sits directly in /tmp.
    const vexa::appstream::StartPaths noHome = vexa::appstream::startPaths(nullptr, "vexa-1000-alice");
    EXPECT_EQ(noHome.lockDirectory, QByteArray("/tmp/.vexa-vexa-1000-alice"));
    EXPECT_EQ(noHome.lockFile, QByteArray("//tmp/.vexa-vexa-1000-alice/olvex-vexa-appstream.lock"));
    EXPECT_EQ(noHome.noForkFlag, QByteArray("/tmp/appstream_no_fork"));
}

// The caller's uid is 1000 in every case; only the owner varies.
TEST(AppstreamLock, NoForkFlagCountsOnlyWhenOursOrRoots)
{
    struct Case
    {
        const char *name;
        uid_t owner;
        bool counts;
    };
    const Case cases[] = {{"ours", 1000, true}, {"root's", 0, true}, {"another user's", 4242, false}};
    for (const Case &c : cases) {
        // The stat record is zeroed so only the owner and a plain 0644 regular-file mode can
        // decide the result.
        struct stat status = {};
        status.st_uid = c.owner;
        status.st_mode = S_IFREG | 0644;
        EXPECT_EQ(vexa::appstream::isTrustedFlagFile(status, 1000), c.counts) << c.name;
    }
}

// -- the supervisor -------------------------------------------------------------

TEST(AppstreamSupervisor, JudgesEachWayAWorkerEnds)
{
    struct Case
    {
        const char *name;
        int status;
        bool forkAgain;
        int exitCode;
    };
    // W_EXITCODE builds the wait status of an exit or a signal, and W_STOPCODE that of a stop.
    // Exits 1 and 2, the crash signals and a stop fork a new worker. Exit 0, SIGTERM, SIGINT and
    // SIGKILL end the supervisor, with exit status 1 only for SIGTERM and SIGINT.
    const Case cases[] = {
        {"exit 0", W_EXITCODE(0, 0), false, 0},
        {"exit 1 (user check)", W_EXITCODE(1, 0), true, 0},
        {"exit 2", W_EXITCODE(2, 0), true, 0},
        {"SIGTERM", W_EXITCODE(0, SIGTERM), false, 1},
        {"SIGINT", W_EXITCODE(0, SIGINT), false, 1},
        {"SIGKILL", W_EXITCODE(0, SIGKILL), false, 0},
        {"SIGSEGV", W_EXITCODE(0, SIGSEGV), true, 0},
        {"SIGABRT", W_EXITCODE(0, SIGABRT), true, 0},
        {"stopped", W_STOPCODE(SIGSTOP), true, 0},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        vexa::appstream::ChildVerdict verdict;
        readStderrOf([&] { verdict = vexa::appstream::judgeChildStatus(c.status); });
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(verdict.forkAgain, c.forkAgain) << c.name;
        // An ending's exit status is checked only for verdicts that do not fork again.
        if (!c.forkAgain) {
            EXPECT_EQ(vexa::exitStatus(vexa::Program::Appstream, verdict.ending), c.exitCode) << c.name;
        }
    }
}

// Each short-lived worker doubles the wait from 1 s up to a 60 s cap. A worker that lived 60 s
// resets it: 59 s still gives 8 s after 4 s, while 60 s gives 1 s, and the next short life gives 2
// s.
TEST(AppstreamSupervisor, WaitsLongerAfterEachCrashAndAfreshAfterALongLife)
{
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    struct Step
    {
        milliseconds lifetime;
        milliseconds wait;
    };
    const Step steps[] = {
        {milliseconds(200), seconds(1)},  {milliseconds(10), seconds(2)},  {seconds(3), seconds(4)},
        {seconds(59), seconds(8)},        {seconds(1), seconds(16)},       {seconds(1), seconds(32)},
        {seconds(1), seconds(60)},        {seconds(1), seconds(60)},       {seconds(60), seconds(1)},
        {seconds(2), seconds(2)},         {seconds(3600), seconds(1)},
    };
    // One backoff carries its state through all steps, so their order is part of what is checked.
    vexa::appstream::ForkBackoff backoff;
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i)
        EXPECT_EQ(backoff.next(steps[i].lifetime).count(), steps[i].wait.count()) << "end " << i + 1;
}

// What the supervisor says about each way a worker ends: on its terminal and
// in its log, where the two texts may differ.
TEST(AppstreamSupervisor, SaysHowTheWorkerEnded)
{
    struct Case
    {
        const char *name;
        int status;
        std::string out;
        std::string err;
        std::pair<int, std::string> logged;
    };
    // Exits are written to stderr and logged at LOG_ERR. Signals and a stop are written to stdout
    // and logged at LOG_DEBUG. For SIGTERM and a stop, the logged text differs from what the
    // terminal gets.
    const Case cases[] = {
        {"exit 2", W_EXITCODE(2, 0), "", "child process is exit(2)\n", {LOG_ERR, "child process is exit(2)\n"}},
        {"exit 0", W_EXITCODE(0, 0), "", "child process is exit(0)\n", {LOG_ERR, "child process is exit(0)\n"}},
        {"SIGTERM", W_EXITCODE(0, SIGTERM), "child process is termimate by SIGINT or SIGTERM.", "",
         {LOG_DEBUG, "hild process is termimate by SIGINT or SIGTERM."}},
        {"SIGKILL", W_EXITCODE(0, SIGKILL), "child process is termimate by SIGKILL.", "",
         {LOG_DEBUG, "child process is termimate by SIGKILL."}},
        {"SIGSEGV", W_EXITCODE(0, SIGSEGV), "child process is terminate by SIG: 11\n", "",
         {LOG_DEBUG, "child process is terminate by SIG: 11\n"}},
        {"stopped", W_STOPCODE(SIGSTOP), "child process is terminate unknow reason fork again", "",
         {LOG_DEBUG, "child process is terminate unknow reason"}},
    };
    for (const Case &c : cases) {
        std::vector<std::pair<int, std::string>> logged;
        const vexa::SysLog::Sink previous = vexa::SysLog::setSink(
            [&](int priority, const std::string &line) { logged.emplace_back(priority, line); });
        testing::internal::CaptureStdout();
        const std::string err = readStderrOf([&] { vexa::appstream::judgeChildStatus(c.status); });
        const std::string out = testing::internal::GetCapturedStdout();
        vexa::SysLog::setSink(previous);
        EXPECT_EQ(out, c.out) << c.name;
        EXPECT_EQ(err, c.err) << c.name;
        // Each ending must produce exactly one log line.
        EXPECT_EQ(logged, (std::vector<std::pair<int, std::string>>{c.logged})) << c.name;
    }
}

// -- directories ---------------------------------------------------------------

TEST(AppstreamDirectories, CreatesMissingFoldersAndStopsAtAFileInTheWay)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string base = dir.path().toStdString();
    // The nested path is created together with its missing parents. The base folder, which already
    // exists, is listed too and causes no error.
    vexa::appstream::ensureDirectories({base + "/a/b/c", base});
    EXPECT_TRUE(boost::filesystem::is_directory(base + "/a/b/c"));

    const int fd = open((base + "/file").c_str(), O_WRONLY | O_CREAT, 0600);
    close(fd);
    // A plain file at a listed path is not replaced; the call throws instead.
    EXPECT_THROW(vexa::appstream::ensureDirectories({base + "/file"}), boost::filesystem::filesystem_error);
}

// -- the hub's decisions -----------------------------------------------------------

TEST(AppstreamDisplayInformation, FillsDefaultsForMissingOrBadSizes)
{
    struct Case
    {
        const char *text;
        int windowWidth, windowHeight, physicalWidth, physicalHeight;
        const char *displayType;
    };
    // The defaults are a 540x960 window, 1920x1080 physical and a null display type. Window sizes
    // go together: a width of 0 or a height of -5 sends both back to the defaults, while physical
    // sizes and type from the same text are still taken. A lone physical width likewise gives the
    // default pair.
    const Case cases[] = {
        {R"({"window_display.width":720,"window_display.height":1280,)"
         R"("physical_display.width":2560,"physical_display.height":1440,"display_type":"drm"})",
         720, 1280, 2560, 1440, "drm"},
        {"{}", 540, 960, 1920, 1080, nullptr},
        {"", 540, 960, 1920, 1080, nullptr},
        {"not json", 540, 960, 1920, 1080, nullptr},
        {R"({"window_display.width":0,"window_display.height":1280})", 540, 960, 1920, 1080, nullptr},
        {R"({"window_display.width":720,"window_display.height":-5,"physical_display.width":3000,)"
         R"("physical_display.height":2000,"display_type":"emugl"})",
         540, 960, 3000, 2000, "emugl"},
        {R"({"physical_display.width":3000})", 540, 960, 1920, 1080, nullptr},
    };
    for (const Case &c : cases) {
        const auto info = InteractCommunicator::parseDisplayInformation(c.text);
        EXPECT_EQ(info.windowWidth, c.windowWidth) << c.text;
        EXPECT_EQ(info.windowHeight, c.windowHeight) << c.text;
        EXPECT_EQ(info.physicalWidth, c.physicalWidth) << c.text;
        EXPECT_EQ(info.physicalHeight, c.physicalHeight) << c.text;
        // With no display type in the text, the string must be null, not merely empty.
        if (c.displayType)
            EXPECT_EQ(info.displayType, QString::fromLatin1(c.displayType)) << c.text;
        else
            EXPECT_TRUE(info.displayType.isNull()) << c.text;
    }
}

// A request passes only when more than 2000 ms have gone since the start and since the last
// request that passed. A refused one does not restart the wait: 2001 passes, 3000 and 4001 do not,
// and 4002 passes because it is 2001 ms after 2001.
TEST(AppstreamWakeup, OnePerTwoSecondsAndNoneInTheFirstTwo)
{
    struct Request
    {
        qint64 at; // ms after start
        bool passes;
    };
    const Request requests[] = {
        {0, false},    {1000, false}, {2000, false}, {2001, true}, {3000, false},
        {4001, false}, {4002, true},  {4003, false}, {9000, true}, {9500, false},
    };
    qint64 now = 0;
    // The limiter reads time from this lambda, so setting `now` before each call fixes the time it
    // sees.
    WakeupLimiter limiter([&now] { return now; });
    for (const Request &r : requests) {
        now = r.at;
        EXPECT_EQ(limiter.allow(), r.passes) << "request at " << r.at << " ms";
    }
}

TEST(AppstreamProperties, KeptUntilAskedThenForwardedInKeyOrderAndAsTheyCome)
{
    using Pairs = std::vector<std::pair<QString, QString>>;
    Pairs forwarded;
    const PropertyTable::Sink sink = [&forwarded](const QString &key, const QString &value) {
        forwarded.emplace_back(key, value);
    };
    PropertyTable table;
    // Until forwardAll, set only stores, and a repeated key keeps its last value: theme ends as
    // "light".
    table.set("persist.vexa.theme", "dark", sink);
    table.set("persist.vexa.language", "en", sink);
    table.set("persist.vexa.theme", "light", sink);
    EXPECT_TRUE(forwarded.empty()) << "nothing goes out before the table is asked for";

    // forwardAll hands on each held pair in key order, language before theme, and from then on
    // each set is handed on as it comes.
    table.forwardAll(sink);
    EXPECT_EQ(forwarded, (Pairs{{"persist.vexa.language", "en"}, {"persist.vexa.theme", "light"}}));

    forwarded.clear();
    table.set("persist.vexa.theme", "dark", sink);
    EXPECT_EQ(forwarded, (Pairs{{"persist.vexa.theme", "dark"}}));

    // Without a platform nothing is handed on, but forwarding is switched on
    // and the table keeps what comes.
    PropertyTable alone;
    alone.set("k", "v", nullptr);
    alone.forwardAll(nullptr);
    alone.set("k", "w", nullptr);
    forwarded.clear();
    alone.set("l", "x", sink);
    EXPECT_EQ(forwarded, (Pairs{{"l", "x"}})) << "handed on as it comes";
    forwarded.clear();
    alone.forwardAll(sink);
    EXPECT_EQ(forwarded, (Pairs{{"k", "w"}, {"l", "x"}}));
}

// The keys come from the container: a new one past the bound is dropped,
// said so once, and never handed on; the keys held still take new values.
TEST(AppstreamProperties, ANewKeyPastTheBoundIsDropped)
{
    std::vector<QString> forwarded;
    const PropertyTable::Sink sink = [&forwarded](const QString &key, const QString &) { forwarded.push_back(key); };
    PropertyTable table;
    table.forwardAll(sink);
    // The table is filled to its bound of 4096 keys; each new key up to there is accepted.
    for (int i = 0; i < 4096; ++i)
        EXPECT_TRUE(table.set(QString::number(i), "v", nullptr));
    // From here the capture collects LOG_ERR lines, so the two refusals below must yield exactly
    // one line.
    SyslogCapture log(LOG_ERR);
    EXPECT_FALSE(table.set("one more", "v", sink));
    EXPECT_FALSE(table.set("and another", "v", sink));
    EXPECT_TRUE(table.set("7", "w", sink));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"InteractCommunicator: The property table holds 4096 keys; a new key is dropped."});
    EXPECT_EQ(forwarded, std::vector<QString>{"7"});
    std::map<QString, QString> held;
    table.forwardAll([&held](const QString &key, const QString &value) { held[key] = value; });
    EXPECT_EQ(held.size(), 4096u);
    EXPECT_EQ(held["7"], "w");
    EXPECT_EQ(held.count("one more"), 0u);
}

TEST(AppstreamDBusClient, WithoutPeersGivesTheDefaultsAtOnce)
{
    // Both bus addresses name sockets that do not exist, so no peer can answer. The timer starts
    // before the client is built, so everything the client does counts toward the 2 s bound.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/session", 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system", 1);
    QElapsedTimer timer;
    timer.start();
    vexa::appstream::DBusClient client;
    EXPECT_EQ(client.StopContainer(QStringLiteral("alice"), 1000), -1);
    EXPECT_EQ(client.Prepare(QStringLiteral("alice"), 1000), -1);
    EXPECT_TRUE(client.getDisplayInformation().isEmpty());
    client.closeAppById(3);
    client.controlApp(0, QStringLiteral(" "), 10);
    client.SetFocusOnContainer(QStringLiteral("alice"), 1000, 0);
    EXPECT_LT(timer.elapsed(), 2000);
}
