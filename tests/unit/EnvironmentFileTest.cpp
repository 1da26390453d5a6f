/*
 * Tests for EnvironmentFile, covering four things: which variables are handed over for a given GPU
 * and set of driver files, and how setAndSave writes the hand-over file and also sets those
 * variables in this process. They also cover when a global environment file is accepted by owner
 * and mode, and how its INI groups become variables. Parameterised suites run tables of cases
 * through handOverVariables with handOverText and through isTrustedGlobalFile, while fixture tests
 * work inside a QTemporaryDir and check bytes, mode, inode, owner and the folder listing.
 * SyslogCapture collects the syslog lines written while it lives, so each case asserts exactly
 * what was logged.
 */
#include "EnvironmentFile.h"

#include "SyslogCapture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace vexa::manager;

namespace {

using EnvironmentFile::GpuFacts;
using EnvironmentFile::Variable;

// Expected log lines for a missing driver; they embed the driver path constants, so they follow
// any change of those paths.
const std::string kNoI965 = std::string("lib dri no found :") + EnvironmentFile::kI965DriverPath + "!";
const std::string kNoSwrast = std::string("lib dri no found :") + EnvironmentFile::kSwrastDriverPath + "!";

// Truncates and writes the whole content; ASSERT macros in a void helper only return from the
// helper, so a failure marks the test failed but the caller carries on.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(content), content.size());
}

// An unreadable file yields a marker no test expects, so it fails the comparison instead of
// passing for empty content.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Uses lstat, not stat, so a symbolic link at the path is reported as the link itself; a failed
// call records a test failure and returns an all-zero struct.
struct stat statOf(const QString &path)
{
    struct stat status = {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &status), 0) << path.toStdString();
    return status;
}

// ------------------------------------------------------- hand-over lines

struct HandOverCase
{
    const char *name;
    // Three flags in GpuFacts order; in these cases the first flag selects the i965 override, the
    // second without the first selects swrast, and the third adds the iris line.
    GpuFacts gpu;
    // Paths the exists callback reports as present; every other path counts as missing.
    std::set<std::string> driverFiles;
    QByteArray text;
    // Exact syslog lines expected, in order; empty means nothing may be logged.
    std::vector<std::string> infoLines;
};

class HandOverVariables : public testing::TestWithParam<HandOverCase>
{
};

TEST_P(HandOverVariables, LinesAndMissingDrivers)
{
    const HandOverCase &c = GetParam();
    // Replaces the file-system check with a lookup in the case's set, so the test does not depend
    // on the drivers installed on the machine.
    const auto exists = [&c](const char *path) { return c.driverFiles.count(path) > 0; };

    SyslogCapture log(LOG_INFO);
    // handOverVariables chooses the variables and handOverText renders each one as NAME=value and
    // a newline, in order; the theme line comes first in every case.
    const QByteArray text = EnvironmentFile::handOverText(EnvironmentFile::handOverVariables(c.gpu, exists));
    EXPECT_EQ(text.toStdString(), c.text.toStdString());
    EXPECT_EQ(log.lines(), c.infoLines);
}

// Both driver files are present, so no case using this set expects a missing-driver line.
const std::set<std::string> kBothDrivers = {EnvironmentFile::kI965DriverPath, EnvironmentFile::kSwrastDriverPath};

// I965MissingSkipsSwrast shows that a missing i965 driver drops the override entirely, with no
// fall-back to swrast, and IrisAlone shows that the iris line needs no driver file; the name
// lambda turns each case name into its test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandOverVariables,
    testing::Values(
        HandOverCase{"ThemeAlways", {}, kBothDrivers, "QT_QPA_PLATFORMTHEME=wiva\n", {}},
        HandOverCase{"I965", {true, true, false}, kBothDrivers,
                     "QT_QPA_PLATFORMTHEME=wiva\nMESA_LOADER_DRIVER_OVERRIDE=i965\n", {}},
        HandOverCase{"I965MissingSkipsSwrast", {true, true, false}, {EnvironmentFile::kSwrastDriverPath},
                     "QT_QPA_PLATFORMTHEME=wiva\n", {kNoI965}},
        HandOverCase{"Swrast", {false, true, false}, kBothDrivers,
                     "QT_QPA_PLATFORMTHEME=wiva\nMESA_LOADER_DRIVER_OVERRIDE=swrast\n", {}},
        HandOverCase{"SwrastMissing", {false, true, false}, {}, "QT_QPA_PLATFORMTHEME=wiva\n", {kNoSwrast}},
        HandOverCase{"IrisAfterOverride", {true, false, true}, kBothDrivers,
                     "QT_QPA_PLATFORMTHEME=wiva\nMESA_LOADER_DRIVER_OVERRIDE=i965\nVEXA_ENV_DRI_DRIVER=iris\n", {}},
        HandOverCase{"IrisAlone", {false, false, true}, {}, "QT_QPA_PLATFORMTHEME=wiva\nVEXA_ENV_DRI_DRIVER=iris\n",
                     {}}),
    [](const testing::TestParamInfo<HandOverCase> &info) { return std::string(info.param.name); });

// ------------------------------------------------------- hand-over file

class HandOverFile : public testing::Test
{
protected:
    // The two variables are cleared because setAndSave sets them in this process; if an earlier
    // test left them set, a case where nothing should be set could not be told apart.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("olvex-vexa-env");
        qunsetenv("VEXA_UNIT_A");
        qunsetenv("VEXA_UNIT_B");
    }

    // Only our own file may be in the folder afterwards: no temporary left.
    QStringList entries() const
    {
        // System is included so that links and other non-regular entries are listed too; a
        // leftover temporary of any kind would show up.
        return QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    }

    // The third text of each Variable is never checked here; only names and values are compared.
    const std::vector<Variable> vars = {{"VEXA_UNIT_A", "one", "a failed"}, {"VEXA_UNIT_B", "two", "b failed"}};
    QTemporaryDir dir;
    QString path;
};

TEST_F(HandOverFile, WrittenWholeWithMode0644AndSetInOurEnvironment)
{
    // With umask 0 a file created 0666 would stay 0666, so the 0644 checked below must come from
    // setAndSave setting the mode itself; the old umask is restored straight after.
    const mode_t old = ::umask(0);
    const bool saved = EnvironmentFile::setAndSave(path, vars);
    ::umask(old);

    ASSERT_TRUE(saved);
    EXPECT_EQ(fileBytes(path), "VEXA_UNIT_A=one\nVEXA_UNIT_B=two\n");
    // Masks off the file-type bits and keeps the permission, setuid, setgid and sticky bits.
    EXPECT_EQ(statOf(path).st_mode & 07777, 0644u);
    EXPECT_EQ(qgetenv("VEXA_UNIT_A"), "one");
    EXPECT_EQ(qgetenv("VEXA_UNIT_B"), "two");
    // Only the final name is left, so the temporary used for writing was renamed into place.
    EXPECT_EQ(entries(), QStringList{"olvex-vexa-env"});
}

TEST_F(HandOverFile, ReplacesAnEarlierFileAsAWhole)
{
    // The old file holds other names, and none of them may survive, which shows the new content is
    // not merged with the old.
    writeFile(path, "OLD=1\nVEXA_UNIT_A=stale\nMESA_LOADER_DRIVER_OVERRIDE=i965\nVEXA_ENV_DRI_DRIVER=iris\n");
    // The old mode is made wider on purpose, to show that the new file gets 0644 whatever stood
    // there before.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0666), 0);
    const ino_t before = statOf(path).st_ino;

    ASSERT_TRUE(EnvironmentFile::setAndSave(path, vars));
    EXPECT_EQ(fileBytes(path), "VEXA_UNIT_A=one\nVEXA_UNIT_B=two\n");
    EXPECT_EQ(statOf(path).st_mode & 07777, 0644u);
    // Renamed into place: a reader that had the old file open keeps reading
    // the old file, never a half-written new one.
    EXPECT_NE(statOf(path).st_ino, before);
}

TEST_F(HandOverFile, PlantedLinkIsReplacedNotFollowed)
{
    const QString victim = dir.filePath("victim");
    writeFile(victim, "precious\n");
    // A symbolic link at the hand-over name that points at victim; writing through it would
    // overwrite victim.
    ASSERT_TRUE(QFile::link(victim, path));

    ASSERT_TRUE(EnvironmentFile::setAndSave(path, vars));
    EXPECT_EQ(fileBytes(victim), "precious\n");
    // statOf uses lstat, so this sees what now stands at the name, not the target of a link.
    EXPECT_TRUE(S_ISREG(statOf(path).st_mode));
    EXPECT_EQ(fileBytes(path), "VEXA_UNIT_A=one\nVEXA_UNIT_B=two\n");
}

TEST_F(HandOverFile, WhatAnotherAccountHoldsInAFolderOthersCanWriteIsLeftAloneAndNothingSet)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file away needs root";
    // As in /tmp: anyone may have made the name first.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 01777), 0);
    writeFile(path, "THEIRS=1\n");
    // uid 4242 only has to differ from root; lchown changes the file itself and would not follow a
    // link.
    ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), 4242, 4242), 0);

    SyslogCapture log(LOG_ERR);
    // The refusal logs one error line, sets no variable and leaves both the content and the owner
    // as they were; the entry listing shows no temporary was left beside the file.
    EXPECT_FALSE(EnvironmentFile::setAndSave(path, vars));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Can't open env file!"});
    EXPECT_EQ(fileBytes(path), "THEIRS=1\n");
    EXPECT_EQ(statOf(path).st_uid, 4242u);
    EXPECT_FALSE(qEnvironmentVariableIsSet("VEXA_UNIT_A"));
    EXPECT_EQ(entries(), QStringList{"olvex-vexa-env"});

    // In a folder of the user's own, whatever stands at the name is
    // replaced.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0700), 0);
    // The same file with the same foreign owner, now in a 0700 folder, is replaced and then
    // belongs to the effective user.
    EXPECT_TRUE(EnvironmentFile::setAndSave(path, vars));
    EXPECT_EQ(fileBytes(path), "VEXA_UNIT_A=one\nVEXA_UNIT_B=two\n");
    EXPECT_EQ(statOf(path).st_uid, ::geteuid());
}

TEST_F(HandOverFile, UnwritableNameLogsAndLeavesNoTemporary)
{
    // A folder holds the name: the rename cannot put a file there.
    ASSERT_TRUE(QDir(dir.path()).mkdir("olvex-vexa-env"));

    SyslogCapture log(LOG_ERR);
    EXPECT_FALSE(EnvironmentFile::setAndSave(path, vars));
    // Two lines in this order: the failed write with its system error text, then the general
    // message.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Failed to write " + path.toStdString() + ": Is a directory.",
                                                     "Can't open env file!"}));
    // Only the folder remains, so the temporary written before the failed rename was removed.
    EXPECT_EQ(entries(), QStringList{"olvex-vexa-env"});
}

// ------------------------------------------------------- global file

struct TrustCase
{
    const char *name;
    uid_t uid;
    mode_t mode;
    bool trusted;
};

class GlobalFileTrust : public testing::TestWithParam<TrustCase>
{
};

TEST_P(GlobalFileTrust, OwnerAndMode)
{
    const TrustCase &c = GetParam();
    // Only owner and mode are filled in, so the check can run on a bare stat without any real
    // file.
    struct stat status = {};
    status.st_uid = c.uid;
    status.st_mode = c.mode;
    EXPECT_EQ(EnvironmentFile::isTrustedGlobalFile(status), c.trusted);
}

// In these cases a file is accepted only when it is a regular file owned by uid 0 with no group or
// other write bit; read bits for others make no difference.
INSTANTIATE_TEST_SUITE_P(
    Cases, GlobalFileTrust,
    testing::Values(TrustCase{"RootReadable", 0, S_IFREG | 0644, true},
                    TrustCase{"RootPrivate", 0, S_IFREG | 0600, true},
                    TrustCase{"GroupWritable", 0, S_IFREG | 0664, false},
                    TrustCase{"OthersWritable", 0, S_IFREG | 0646, false},
                    TrustCase{"UserOwned", 1000, S_IFREG | 0644, false},
                    TrustCase{"NotAFile", 0, S_IFDIR | 0755, false}),
    [](const testing::TestParamInfo<TrustCase> &info) { return std::string(info.param.name); });

// Flattens the variables to name/value pairs, so the comparison ignores the third text and gtest
// prints the pairs readably.
std::vector<std::pair<std::string, std::string>> pairs(const std::vector<Variable> &variables)
{
    std::vector<std::pair<std::string, std::string>> result;
    for (const Variable &v : variables)
        result.emplace_back(v.name.toStdString(), v.value.toStdString());
    return result;
}

TEST(GlobalVariables, EveryKeyOfEveryGroupByItsOwnName)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("vexa-global-env");
    // A key outside any group comes back under its bare name, and every grouped key loses its
    // group prefix.
    writeFile(path, "TOP=1\n"
                    "[display]\n"
                    "VEXA_SCALE=2\n"
                    "VEXA_LIST=a,b\n"
                    "VEXA_LATIN=caf\xc3\xa9\n"
                    "[network]\n"
                    "VEXA_PROXY=\"http://h:8080\"\n");

    SyslogCapture log(LOG_ERR);
    // The expected order is TOP, then the display keys sorted by name (VEXA_LATIN, VEXA_LIST,
    // VEXA_SCALE), then network; the comma value comes back as the same text, and the quotes
    // around the proxy value are removed.
    EXPECT_EQ(pairs(EnvironmentFile::globalVariables(path)),
              (std::vector<std::pair<std::string, std::string>>{{"TOP", "1"},
                                                                {"VEXA_LATIN", "caf\xe9"},
                                                                {"VEXA_LIST", "a,b"},
                                                                {"VEXA_SCALE", "2"},
                                                                {"VEXA_PROXY", "http://h:8080"}}));
    EXPECT_TRUE(log.lines().empty());
}

TEST(GlobalVariables, KeysThatCannotNameAVariableAreSkipped)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("vexa-global-env");
    // %3D is how the INI format writes "=" inside a key.
    writeFile(path, "[g]\nGOOD=1\nPATH%3DEVIL=/tmp\n");

    SyslogCapture log(LOG_ERR);
    // The escaped key reads back as PATH=EVIL, and the = in it cannot be part of a variable name,
    // so only GOOD is returned.
    EXPECT_EQ(pairs(EnvironmentFile::globalVariables(path)),
              (std::vector<std::pair<std::string, std::string>>{{"GOOD", "1"}}));
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The skip line names the group and key together, plus the file, so the bad entry can be
    // found.
    EXPECT_EQ(lines[0], "main: key 'g/PATH=EVIL' of " + path.toStdString() + " can't name a variable, skipped.");
}

TEST(ImportGlobalEnvironment, OnlyFromATrustedFile)
{
    // The file must be owned by uid 0, which a freshly written temporary file is only when the
    // test itself runs as root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "a trusted file is owned by root";
    QTemporaryDir dir;
    const QString path = dir.filePath("vexa-global-env");
    const QByteArray file = QFile::encodeName(path);
    writeFile(path, "[g]\nVEXA_UNIT_GLOBAL=yes\n");
    qunsetenv("VEXA_UNIT_GLOBAL");

    // At 0666 the file is refused with exactly one error line and no variable set; after chmod
    // 0644 the same content is imported.
    ASSERT_EQ(::chmod(file.constData(), 0666), 0);
    {
        SyslogCapture log(LOG_ERR);
        EnvironmentFile::importGlobalEnvironment(path);
        EXPECT_EQ(log.lines().size(), 1u);
    }
    EXPECT_FALSE(qEnvironmentVariableIsSet("VEXA_UNIT_GLOBAL"));

    ASSERT_EQ(::chmod(file.constData(), 0644), 0);
    EnvironmentFile::importGlobalEnvironment(path);
    EXPECT_EQ(qgetenv("VEXA_UNIT_GLOBAL"), "yes");
}

TEST(ImportGlobalEnvironment, MissingFileIsNoError)
{
    // A file that does not exist is silently skipped: no error line is expected.
    SyslogCapture log(LOG_ERR);
    EnvironmentFile::importGlobalEnvironment("/nonexistent/vexa-global-env");
    EXPECT_TRUE(log.lines().empty());
}

} // namespace
