/*
 * Checks the manager's Utils helpers against fixed inputs: which hardware and OS platform follow
 * from os-release and cpuinfo texts, whether an application multiplier is on, which packages an
 * XML list names, how a whole file is read, and which window front ends are running. The
 * parameterised suites pass each case struct through one TEST_P body and name each generated test
 * after the case's name field. Inputs that must be files are written into a QTemporaryDir.
 * SyslogCapture collects what a helper logs at one level, so the exact lines can be compared. Two
 * tests use the real /etc/os-release, /proc/cpuinfo and process table, so their expected values
 * are worked out from those same inputs at run time.
 */
#include "Utils.h"

#include "QtPrinters.h"
#include "SyslogCapture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vexa::manager;

namespace {

// Writes content to path and replaces any earlier file. An ASSERT in a void helper returns only
// from the helper, so after a failed write the calling test goes on and fails on its own
// expectations.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // The path is streamed into the failure message, so a failed open names the file it could not
    // create.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    // Comparing the count written with the size catches a short write, which would leave a cut-off
    // case input.
    ASSERT_EQ(file.write(content), content.size());
}

// Renders a list as "[a, b, c]" for failure messages; an empty list gives "[]".
std::string printable(const QStringList &list)
{
    return ("[" + list.join(", ") + "]").toStdString();
}

// ---------------------------------------------------------------- platform

const char kN6000[] = "processor\t: 0\nvendor_id\t: GenuineIntel\n"
                      "model name\t: Intel(R) Pentium(R) Silver N6000 @ 1.10GHz\nflags\t\t: fpu vme\n";
// Its model name is not the kN6000 one. Each Corvo3 rule is tried with both texts, so a case shows
// whether the decision depends on the CPU.
const char kOtherCpu[] = "processor\t: 0\nmodel name\t: AMD Ryzen 7 5800U with Radeon Graphics\n";
// Has only the usual distribution keys and none of the project keys, so on its own it always
// decides common/pc.
const char kDebian[] = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nID=debian\n";

// One decidePlatform case: the two input texts and the hardware and os strings expected back. name
// becomes the gtest test name, so it may hold only letters, digits and underscores.
struct PlatformCase
{
    const char *name;
    QString osRelease;
    QString cpuinfo;
    QString hardware;
    QString os;
};

class DecidePlatform : public testing::TestWithParam<PlatformCase>
{
};

TEST_P(DecidePlatform, Texts)
{
    // decidePlatform is given the texts directly, so no case reads a file and each result is the
    // same on any machine.
    const PlatformCase &c = GetParam();
    const Utils::PlatformTexts texts = Utils::decidePlatform(c.osRelease, c.cpuinfo);
    EXPECT_EQ(texts.hardware, c.hardware);
    EXPECT_EQ(texts.os, c.os);
}

// The cases fix these rules. With no project keys the answer is common/pc. SUB_PROJECT_CODENAME
// gives its own value as hardware, with tarno-tablet, on any CPU. PROJECT_CODENAME=Corvo3-campus,
// or Corvo3 with PRODUCT_FEATURES 2 or 3, gives tarno only when the first model name is the kN6000
// one. Values are compared exactly, so quotes, other letter case or an extra '=' never match. A
// later line for the same key replaces an earlier one, and CRLF line ends are accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecidePlatform,
    testing::Values(
        PlatformCase{"NoFiles", "", "", "common", "pc"},
        PlatformCase{"PlainDesktop", kDebian, kN6000, "common", "pc"},
        PlatformCase{"SubProjectWinsOnAnyCpu", QString(kDebian) + "SUB_PROJECT_CODENAME=kestrel\n", kOtherCpu,
                     "kestrel", "tarno-tablet"},
        PlatformCase{"CampusOnN6000", "PROJECT_CODENAME=Corvo3-campus\n", kN6000, "tarno", "tarno-tablet"},
        PlatformCase{"CampusElsewhere", "PROJECT_CODENAME=Corvo3-campus\n", kOtherCpu, "common", "pc"},
        PlatformCase{"Features3OnN6000", "PROJECT_CODENAME=Corvo3\nPRODUCT_FEATURES=3\n", kN6000, "tarno",
                     "qu-tablet"},
        PlatformCase{"Features2OnN6000", "PRODUCT_FEATURES=2\r\nPROJECT_CODENAME=Corvo3\r\n", kN6000, "tarno",
                     "qu-tablet"},
        PlatformCase{"Features1OnN6000", "PROJECT_CODENAME=Corvo3\nPRODUCT_FEATURES=1\n", kN6000, "common", "pc"},
        PlatformCase{"Features3Elsewhere", "PROJECT_CODENAME=Corvo3\nPRODUCT_FEATURES=3\n", kOtherCpu, "common",
                     "pc"},
        PlatformCase{"QuotedNeverMatches", "PROJECT_CODENAME=\"Corvo3-campus\"\n", kN6000, "common", "pc"},
        PlatformCase{"CaseMatters", "PROJECT_CODENAME=corvo3-campus\n", kN6000, "common", "pc"},
        PlatformCase{"LaterLineReplaces", "PROJECT_CODENAME=Corvo3\nPROJECT_CODENAME=Corvo3-campus\n", kN6000,
                     "tarno", "tarno-tablet"},
        PlatformCase{"ValueWithEqualsIgnored", "PROJECT_CODENAME=Corvo3-campus=x\n", kN6000, "common", "pc"},
        PlatformCase{"FirstModelNameCounts", "PROJECT_CODENAME=Corvo3-campus\n", QString(kOtherCpu) + kN6000,
                     "common", "pc"}),
    [](const testing::TestParamInfo<PlatformCase> &info) { return std::string(info.param.name); });

TEST(DecidePlatformLog, TracesModelAndResultAtDebug)
{
    // Debug level is captured. The first line quotes the model name as it stands after the colon,
    // with its leading blank kept.
    SyslogCapture log(LOG_DEBUG);
    Utils::decidePlatform("PROJECT_CODENAME=Corvo3-campus\n", kN6000);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "[checkPlatform] Cpu model name:' Intel(R) Pentium(R) Silver N6000 @ 1.10GHz'",
                  "[checkPlatform] HW Platform:'tarno', OS Platform:'tarno-tablet'"}));
}

TEST(Platform, DecidedOnceForAllThreads)
{
    // getHWPlatformString and the is* checks take no arguments and read these real files. Reading
    // them here too gives the value they must agree with.
    QFile osRelease("/etc/os-release");
    QFile cpuinfo("/proc/cpuinfo");
    // A file that cannot be opened counts as empty text, which the NoFiles case maps to common/pc.
    const QString osText = osRelease.open(QIODevice::ReadOnly) ? QString::fromUtf8(osRelease.readAll()) : QString();
    const QString cpuText = cpuinfo.open(QIODevice::ReadOnly) ? QString::fromUtf8(cpuinfo.readAll()) : QString();
    const Utils::PlatformTexts expected = Utils::decidePlatform(osText, cpuText);

    // Eight threads ask at the same moment, and every one must get the string that decidePlatform
    // gives, whichever thread makes the first call.
    std::vector<QString> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so seen needs no lock, and joining every thread makes
    // the writes visible before they are read.
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = Utils::getHWPlatformString(); });
    for (std::thread &t : threads)
        t.join();
    for (const QString &hardware : seen)
        EXPECT_EQ(hardware, expected.hardware);
    // The boolean checks must agree with the same decision as the string.
    EXPECT_EQ(Utils::isTarnoHWPlatform(), expected.hardware == "tarno");
    EXPECT_EQ(Utils::isTarnoTablet(), expected.os == "tarno-tablet");
}

// ---------------------------------------------------------------- multiplier

const char kMatch[] = R"({"AppMultiplier":[{"packageName":"com.a","multiplier":1}]})";

// property is the property text, file is the JSON written at the path, and package is the package
// asked about.
struct MultiplierCase
{
    const char *name;
    QString property;
    std::optional<QByteArray> file; // nullopt: no file
    QString package;
    bool expected;
};

class MultiplierEnabled : public testing::TestWithParam<MultiplierCase>
{
};

TEST_P(MultiplierEnabled, Decision)
{
    const MultiplierCase &c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // multiplierEnabled is given the full path, so the file name inside the folder only has to be
    // the same for writing and reading.
    const QString path = dir.filePath("AppMultiplier.json");
    if (c.file)
        writeFile(path, *c.file);
    EXPECT_EQ(Utils::multiplierEnabled(c.property, path, c.package), c.expected);
}

// The cases fix the decision. Only the exact property text "true" turns it on. The file must parse
// as a JSON object with an AppMultiplier array. An entry counts only if its packageName is the
// asked package and its multiplier is the number 1. Entries that are not objects, or lack a key,
// are passed over, so a later matching entry still turns it on, as MatchAfterOddEntries shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, MultiplierEnabled,
    testing::Values(
        MultiplierCase{"Match", "true", QByteArray(kMatch), "com.a", true},
        MultiplierCase{"PropertyCapitalised", "True", QByteArray(kMatch), "com.a", false},
        MultiplierCase{"PropertyOne", "1", QByteArray(kMatch), "com.a", false},
        MultiplierCase{"PropertyUnset", "", QByteArray(kMatch), "com.a", false},
        MultiplierCase{"FileMissing", "true", std::nullopt, "com.a", false},
        MultiplierCase{"BadJson", "true", QByteArray(R"({"AppMultiplier":[)"), "com.a", false},
        MultiplierCase{"NotAnObject", "true", QByteArray(R"([{"packageName":"com.a","multiplier":1}])"), "com.a",
                       false},
        MultiplierCase{"NoListKey", "true", QByteArray(R"({"Other":[]})"), "com.a", false},
        MultiplierCase{"MultiplierAsText", "true",
                       QByteArray(R"({"AppMultiplier":[{"packageName":"com.a","multiplier":"1"}]})"), "com.a", false},
        MultiplierCase{"MultiplierTwo", "true",
                       QByteArray(R"({"AppMultiplier":[{"packageName":"com.a","multiplier":2}]})"), "com.a", false},
        MultiplierCase{"OtherPackage", "true", QByteArray(kMatch), "com.b", false},
        MultiplierCase{"MatchAfterOddEntries", "true",
                       QByteArray(R"({"AppMultiplier":[5,{"packageName":"com.a"},)"
                                  R"({"packageName":"com.b","multiplier":1},)"
                                  R"({"packageName":"com.a","multiplier":1}]})"),
                       "com.a", true}),
    [](const testing::TestParamInfo<MultiplierCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- dynamic-size list

struct DynamicListCase
{
    const char *name;
    std::optional<QByteArray> file; // nullopt: no file
    QStringList expected;
    // Only the start is compared, because the parse error goes on with a column number and the
    // open error with a temporary path.
    std::string logStart; // empty: no error line
};

class DynamicSizeAppList : public testing::TestWithParam<DynamicListCase>
{
};

TEST_P(DynamicSizeAppList, Packages)
{
    const DynamicListCase &c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("dynamic_size_app_list.xml");
    if (c.file)
        writeFile(path, *c.file);

    // Capture starts after the file is written, so only lines logged by the call itself are
    // counted.
    SyslogCapture log(LOG_ERR);
    const QStringList packages = Utils::getDyanmicSizeAppList(path);
    const std::vector<std::string> lines = log.lines();

    EXPECT_EQ(packages, c.expected) << printable(packages);
    if (c.logStart.empty()) {
        EXPECT_TRUE(lines.empty());
    } else {
        // Exactly one error line is allowed. ASSERT stops here before lines[0] is read on an empty
        // vector.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].substr(0, c.logStart.size()), c.logStart) << lines[0];
    }
}

// Only item elements that sit directly under a packages root are taken, in document order; other
// elements, comments and nested items are skipped. A root with another name gives an empty list
// and no error. Malformed XML and a missing file each give an empty list and one error line.
INSTANTIATE_TEST_SUITE_P(
    Cases, DynamicSizeAppList,
    testing::Values(
        DynamicListCase{"ItemsInOrder",
                        QByteArray("<?xml version=\"1.0\"?>\n<packages>\n  <item>com.a</item>\n"
                                   "  <other>com.x</other>\n  <!-- note -->\n  <group><item>com.y</item></group>\n"
                                   "  <item>com.b</item>\n</packages>\n"),
                        {"com.a", "com.b"},
                        ""},
        DynamicListCase{"RootNotPackages", QByteArray("<apps><item>com.a</item></apps>"), {}, ""},
        DynamicListCase{"ParseError", QByteArray("<packages>\n<item>com.a</packages>\n"), {},
                        "[getDyanmicSizeAppList] Parse error at line '2' column '"},
        DynamicListCase{"Missing", std::nullopt, {}, "[getDyanmicSizeAppList] Open file:'/"}),
    [](const testing::TestParamInfo<DynamicListCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- files

class Files : public testing::Test
{
protected:
    // Every test needs the folder; a fatal failure in SetUp makes gtest skip the test body.
    void SetUp() override { ASSERT_TRUE(mDir.isValid()); }
    QString path(const char *name) const { return mDir.filePath(name); }

    QTemporaryDir mDir;
};

TEST_F(Files, ReadFileContent)
{
    // Twelve bytes with a NUL in the middle; the expected "before" shows that reading stops at the
    // NUL.
    writeFile(path("nul"), QByteArray("before\0after", 12));
    // Multi-byte UTF-8 text with a newline; it must come back decoded as UTF-8 and unchanged.
    writeFile(path("utf8"), "Gr\xc3\xbc\xc3\x9f" "e\n\xe6\x95\xb0\xe6\x8d\xae");
    ASSERT_TRUE(QDir(mDir.path()).mkdir("folder"));

    // A missing file and a folder both give an empty QString, not an error.
    EXPECT_EQ(Utils::readFileContent(path("missing")), QString());
    EXPECT_EQ(Utils::readFileContent(path("nul")), QString("before"));
    EXPECT_EQ(Utils::readFileContent(path("utf8")), QString::fromUtf8("Gr\xc3\xbc\xc3\x9f" "e\n\xe6\x95\xb0\xe6\x8d\xae"));
    EXPECT_EQ(Utils::readFileContent(path("folder")), QString());
}

// ---------------------------------------------------------------- window front ends

class FakeProc : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(mRoot.isValid()); }

    // Lays out <root>/<pid>/status and cmdline as the kernel does. The Uid line gives real then
    // effective, and the saved and filesystem ids are set equal to effective. cmdline holds each
    // argument followed by a NUL, so an empty argv gives an empty file.
    void addProcess(int pid, uid_t real, uid_t effective, const std::vector<QByteArray> &argv)
    {
        const QString dir = mRoot.filePath(QString::number(pid));
        ASSERT_TRUE(QDir().mkpath(dir));
        writeFile(dir + "/status", QStringLiteral("Name:\tx\nUmask:\t0022\nState:\tS (sleeping)\n"
                                                  "Uid:\t%1\t%2\t%2\t%2\nGid:\t100\t100\t100\t100\n")
                                       .arg(real)
                                       .arg(effective)
                                       .toUtf8());
        QByteArray cmdline;
        for (const QByteArray &arg : argv)
            cmdline += arg + '\0';
        writeFile(dir + "/cmdline", cmdline);
    }

    QTemporaryDir mRoot;
};

TEST_F(FakeProc, FindsPackagesOfOurWindowFrontEnds)
{
    const uid_t me = 1000;
    const std::vector<QByteArray> window{"/usr/bin/olvex-vexa-window", "-i", "3", "-w", "1280", "-h", "720",
                                         "-n", "My Great App", "-p", "com.example.great", "-f", "0", "-r", "0"};
    addProcess(2001, me, me, window);
    // Launched by a bare name, with the wayland options in front of -p.
    addProcess(310, me, me, {"olvex-vexa-window", "-platform", "wayland", "-n", "x", "-p", "com.example.first"});
    // Another user's window front end.
    addProcess(2002, 1001, 1001, window);
    // A setuid helper of ours still counts, as with ps -u.
    addProcess(2003, 1001, me, {"olvex-vexa-window", "-p", "com.example.euid"});
    // Names that only mention the program.
    addProcess(2004, me, me, {"grep", "olvex-vexa-window"});
    // The program's name appears only inside another argument, so the -p after it belongs to no
    // front end.
    addProcess(2005, me, me, {"/bin/bash", "-c", "ps -U $USER | grep olvex-vexa-window -p com.bad"});
    // A program name that only starts with the front end's name does not count.
    addProcess(2006, me, me, {"/usr/bin/olvex-vexa-window-helper", "-p", "com.bad"});
    // A window front end without a package, or with an empty one.
    addProcess(2007, me, me, {"olvex-vexa-window", "-i", "1", "-p"});
    addProcess(2008, me, me, {"olvex-vexa-window", "-p", ""});
    // A kernel thread has an empty command line.
    addProcess(2009, me, me, {});
    // A process that ended while the folder was read.
    ASSERT_TRUE(QDir(mRoot.path()).mkdir("2010"));
    // Not processes at all.
    ASSERT_TRUE(QDir(mRoot.path()).mkdir("sys"));
    // Folders with non-numeric names, plain files, and a pid folder without status or cmdline are
    // all passed over; they do not stop the rest of the list.
    writeFile(mRoot.filePath("uptime"), "1.0 2.0\n");

    // The helper is given the fake root and a user id, so the real process table is not read. The
    // order follows numeric pid: folder "310" comes first, although as text it sorts after "2001"
    // and "2003". Matching ones count if the user is either the real or the effective id, so 2003
    // is listed and 2002 is not.
    const QStringList found = Utils::runningWindowList(mRoot.path(), me);
    EXPECT_EQ(found, (QStringList{"com.example.first", "com.example.great", "com.example.euid"})) << printable(found);
}

// Polls checkWindowRunningByName every 20 ms, for up to 10 s, until it gives the wanted state;
// returns false if the deadline passes first. A forked child's argv shows up, and goes away, only
// some time after fork and kill.
bool waitForWindow(const QString &package, bool running)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (Utils::checkWindowRunningByName(package) == running)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(RunningWindowList, SeesARealProcessWithBlanksInItsName)
{
    int gate[2];
    // O_CLOEXEC keeps both ends out of any other exec. The dup2 in the child makes a stdin without
    // the flag, so the shell still holds the read end.
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The shell waits on its stdin (the pipe) without a child of its own;
        // its argv is what a window front end's would be.
        dup2(gate[0], 0);
        // argv[0] is the front end's path, so the process is listed under that name. "Sketch Pad
        // Pro" is a single argument holding blanks; the check on "Pro" below fails if the list is
        // built by splitting on blanks.
        execl("/bin/sh", "/opt/test/olvex-vexa-window", "-c", "read line", "-i", "7", "-n", "Sketch Pad Pro", "-p",
              "com.example.sketch", "-f", "0", static_cast<char *>(nullptr));
        // Reached only if exec failed. _exit skips the parent's atexit handlers and gtest teardown
        // inside the child.
        _exit(127);
    }
    // The parent keeps only the write end; the shell's read blocks until that end closes or the
    // shell is killed.
    close(gate[0]);

    const bool appeared = waitForWindow("com.example.sketch", true);
    const QStringList list = Utils::getRunningWindowList();
    // Asked in upper case while the process still runs, so a false answer shows that matching is
    // case-sensitive.
    const bool caseSensitive = !Utils::checkWindowRunningByName("COM.example.sketch");

    // Closing the write end gives the shell EOF, and SIGKILL ends it in any case. waitpid reaps
    // it, so no zombie keeps its argv in the process table.
    close(gate[1]);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);

    EXPECT_TRUE(appeared) << printable(list);
    EXPECT_EQ(list.count("com.example.sketch"), 1) << printable(list);
    EXPECT_FALSE(list.contains("Pro")) << printable(list);
    EXPECT_TRUE(caseSensitive);
    // Once the child is reaped, the package must drop out of the list.
    EXPECT_TRUE(waitForWindow("com.example.sketch", false));
}

} // namespace
