// The host facts handed to the container: the flag decisions, the DNS servers
// of a resolver file, and the files and links made in folders the container
// also writes.

#include "HostSettings.h"

#include "SyslogCapture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

using namespace vexa::manager;

namespace {

// languageFlag gives 0 only for the exact string "zh_CN"; other Chinese locales, bare "zh", "C"
// and the empty string all give 1. themeFlag gives 1 only for the two exact dark names, so an
// upper-case letter or a trailing space already yields 0. Neither flag trims its input or folds
// its case.
TEST(HostSettingsFlags, OnlySimplifiedChineseAndTheTwoDarkStylesCount)
{
    EXPECT_EQ(HostSettings::languageFlag(QStringLiteral("zh_CN")), 0);
    for (const char *locale : {"zh_TW", "zh_HK", "en_US", "C", "", "zh"})
        EXPECT_EQ(HostSettings::languageFlag(QLatin1String(locale)), 1) << locale;

    EXPECT_EQ(HostSettings::themeFlag(QStringLiteral("wiva-dark")), 1);
    EXPECT_EQ(HostSettings::themeFlag(QStringLiteral("wiva-black")), 1);
    for (const char *style : {"wiva-light", "wiva-default", "", "Wiva-Dark", "wiva-dark "})
        EXPECT_EQ(HostSettings::themeFlag(QLatin1String(style)), 0) << style;
}

// One parameter set: the whole resolver file text, and the two strings dnsServers must return for
// it. The name becomes the generated test's suffix.
struct DnsCase
{
    const char *name;
    const char *resolvConf;
    const char *dns1; // "" with dns2 "": nothing is set
    const char *dns2;
};

const DnsCase kDnsCases[] = {
    {"two_in_file_order", "search lan\nnameserver 192.168.1.1\nnameserver 8.8.4.4\n", "192.168.1.1", "8.8.4.4"},
    {"one_gets_the_fallback", "nameserver 9.9.9.9\n", "9.9.9.9", HostSettings::kFallbackDns},
    {"loopback_only", "nameserver 127.0.0.53\noptions edns0 trust-ad\n", "", ""},
    {"loopback_skipped_beside_one", "nameserver 127.0.0.53\nnameserver 1.1.1.1\n", "1.1.1.1",
     HostSettings::kFallbackDns},
    {"all_of_127_8_is_loopback", "nameserver 127.1.2.3\nnameserver 1.1.1.1\n", "1.1.1.1",
     HostSettings::kFallbackDns},
    {"ipv6_loopback_skipped", "nameserver ::1\nnameserver ::ffff:127.0.0.1\nnameserver 2001:db8::53\n",
     "2001:db8::53", HostSettings::kFallbackDns},
    {"an_address_containing_127_counts", "nameserver 10.127.0.1\nnameserver 1.1.127.1\n", "10.127.0.1",
     "1.1.127.1"},
    {"three_set_nothing", "nameserver 1.1.1.1\nnameserver 8.8.8.8\nnameserver 9.9.9.9\n", "", ""},
    {"any_blanks_or_tabs_between_fields", "nameserver  8.8.8.8\n\tnameserver\t 1.1.1.1  # office\n", "8.8.8.8",
     "1.1.1.1"},
    {"keyword_alone", "nameserver\nnameserver 1.1.1.1\n", "1.1.1.1", HostSettings::kFallbackDns},
    {"trailing_blank_and_crlf", "nameserver 1.1.1.1 \r\nnameserver 8.8.8.8\r\n", "1.1.1.1", "8.8.8.8"},
    {"commented_lines_ignored", "# nameserver 4.4.4.4\n;nameserver 5.5.5.5\n  #nameserver 6.6.6.6\nnameserver 1.1.1.1\n",
     "1.1.1.1", HostSettings::kFallbackDns},
    {"keyword_only_as_the_first_word", "search nameserver.lan\nnameservers 4.4.4.4\nnameserver 1.1.1.1\n", "1.1.1.1",
     HostSettings::kFallbackDns},
    {"empty_file", "", "", ""},
};

class ResolverFile : public testing::TestWithParam<DnsCase>
{
};

TEST_P(ResolverFile, GivesTwoServersOrNone)
{
    const DnsCase &c = GetParam();
    const HostSettings::Dns dns = HostSettings::dnsServers(QString::fromUtf8(c.resolvConf));
    EXPECT_EQ(dns.dns1.toStdString(), c.dns1);
    EXPECT_EQ(dns.dns2.toStdString(), c.dns2);
}

// Each case's name becomes its test name, so every name in kDnsCases must be unique and made only
// of letters, digits and underscores, as googletest requires.
INSTANTIATE_TEST_SUITE_P(Cases, ResolverFile, testing::ValuesIn(kDnsCases),
                         [](const testing::TestParamInfo<DnsCase> &info) { return std::string(info.param.name); });

// A file that can't be opened reads as the marker "<unreadable>" rather than as empty. That way a
// missing target can't pass a comparison against empty content by accident.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// ASSERT_TRUE in a void helper returns only from this helper. The calling test goes on, but it is
// still marked failed, and the write is skipped.
void write(const QString &path, const QByteArray &content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(content);
}

// Each test gets a fresh temporary tree: a source folder, and a container folder whose
// data/local/config, the copy's target, already exists.
class ConfigFiles : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        ASSERT_TRUE(QDir().mkpath(source()));
        ASSERT_TRUE(QDir().mkpath(container() + "/data/local/config"));
    }
    // This ends in a slash because the expected error text below appends the file name to it
    // directly.
    QString source() const { return m_tmp.path() + "/share/config/"; }
    QString container() const { return m_tmp.path() + "/vexa-1000-user"; }
    QString target(const char *name) const { return container() + "/data/local/config/" + name; }
    // Runs one copy while capturing syslog at LOG_ERR and returns the captured lines. An empty
    // vector means the step reported no error.
    std::vector<std::string> copy()
    {
        SyslogCapture errors(LOG_ERR);
        HostSettings::copyConfigFiles(source(), container());
        return errors.lines();
    }

    QTemporaryDir m_tmp;
};

TEST_F(ConfigFiles, BothAreCopiedOverTheOldOnesReadableByTheContainer)
{
    write(source() + "WechatConfig.conf", "wechat=1\n");
    write(source() + "dynamic_size_app_list.xml", "<list/>\n");
    ::chmod(QFile::encodeName(source() + "WechatConfig.conf").constData(), 0666);
    // The old target is longer than the new content, so a copy that didn't truncate would leave a
    // tail behind and fail the comparison.
    write(target("WechatConfig.conf"), "old and longer than the new one\n");

    EXPECT_TRUE(copy().empty());

    EXPECT_EQ(readAll(target("WechatConfig.conf")), "wechat=1\n");
    EXPECT_EQ(readAll(target("dynamic_size_app_list.xml")), "<list/>\n");
    struct stat status;
    ASSERT_EQ(::stat(QFile::encodeName(target("WechatConfig.conf")).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u) << "readable by all, writable by none but us";
    // Hidden entries are listed too, so a leftover dot-named temporary file would push the count
    // past two.
    EXPECT_EQ(QDir(container() + "/data/local/config").entryList(QDir::Files | QDir::Hidden).size(), 2)
        << "no temporary file left";
}

// Only the dynamic list exists here. The missing config file yields exactly one error, and the
// other file is still copied.
TEST_F(ConfigFiles, AMissingSourceIsReportedAndTheOtherStillCopied)
{
    write(source() + "dynamic_size_app_list.xml", "<list/>\n");
    const std::vector<std::string> errors = copy();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "[VexaManager][initAndroidConfigFile] file '" + source().toStdString() +
                             "WechatConfig.conf' isn't exists!");
    EXPECT_EQ(readAll(target("dynamic_size_app_list.xml")), "<list/>\n");
}

// With the target folder gone, the whole step fails with one error naming the folder path,
// trailing slash included.
TEST_F(ConfigFiles, AMissingTargetFolderStopsTheStep)
{
    write(source() + "WechatConfig.conf", "wechat=1\n");
    ASSERT_TRUE(QDir(container() + "/data/local/config").removeRecursively());
    const std::vector<std::string> errors = copy();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "[VexaManager][initAndroidConfigFile] target path:'" + container().toStdString() +
                             "/data/local/config/' isn't exists!");
}

// The container owns the folders below its own: a link it planted there must
// not make the manager write into the user's files.
TEST_F(ConfigFiles, PlantedLinksAreReplacedOrRefusedNeverWrittenThrough)
{
    write(source() + "WechatConfig.conf", "wechat=1\n");
    write(source() + "dynamic_size_app_list.xml", "<list/>\n");
    const QString victim = m_tmp.path() + "/victim";
    write(victim, "the user's file\n");
    // The target name is a link to a file outside the container. After the copy the victim is
    // unchanged and the target is a plain file with the new content, so the link was replaced, not
    // followed.
    ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(),
                        QFile::encodeName(target("WechatConfig.conf")).constData()), 0);

    EXPECT_TRUE(copy().empty());
    EXPECT_EQ(readAll(victim), "the user's file\n");
    EXPECT_FALSE(QFileInfo(target("WechatConfig.conf")).isSymLink());
    EXPECT_EQ(readAll(target("WechatConfig.conf")), "wechat=1\n");

    // A link in place of the folder itself.
    const QString elsewhere = m_tmp.path() + "/elsewhere";
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    // The config folder itself now becomes a link to another folder. The step treats this as a
    // missing folder, reports it once and writes nothing into elsewhere.
    ASSERT_TRUE(QDir(container() + "/data/local/config").removeRecursively());
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(),
                        QFile::encodeName(container() + "/data/local/config").constData()), 0);
    const std::vector<std::string> errors = copy();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "[VexaManager][initAndroidConfigFile] target path:'" + container().toStdString() +
                             "/data/local/config/' isn't exists!");
    EXPECT_TRUE(QDir(elsewhere).isEmpty());
}

class DataLinks : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_tmp.isValid()); }
    // data() ends in a slash, so linkFolder() and the link texts below carry a doubled slash.
    QString data() const { return m_tmp.path() + "/data/vexa-1000-user/"; }
    QString linkFolder() const { return data() + "/.移动数据/"; }
    std::vector<std::string> link()
    {
        SyslogCapture errors(LOG_ERR);
        HostSettings::linkDataFolders(data());
        return errors.lines();
    }

    QTemporaryDir m_tmp;
};

TEST_F(DataLinks, SixLinksAreMadeOnceAndKeptAfterwards)
{
    EXPECT_TRUE(link().empty());
    const std::pair<const char *, QString> expected[] = {
        {"下载", data() + "/Download"}, {"图片", data() + "/Pictures"}, {"视频", data() + "/Movies"},
        {"音乐", data() + "/Music"},    {"文档", data() + "/Documents"}, {"内部存储", data()},
    };
    for (const auto &e : expected) {
        const QFileInfo info(linkFolder() + QString::fromUtf8(e.first));
        EXPECT_TRUE(info.isSymLink()) << e.first;
        // Targets are compared after cleanPath, which removes the doubled slash; the readlink
        // check below looks at the raw text instead.
        EXPECT_EQ(QFile::symLinkTarget(info.filePath()).toStdString(), QDir::cleanPath(e.second).toStdString())
            << e.first;
    }
    // The link's own text is the folder's name as given.
    char buffer[4096] = {};
    // readlink writes no terminating NUL, so the buffer is zeroed and at most its size minus one
    // bytes are read.
    ASSERT_GT(::readlink(QFile::encodeName(linkFolder() + "下载").constData(), buffer, sizeof(buffer) - 1), 0);
    EXPECT_EQ(QString::fromUtf8(buffer), data() + "/Download");

    // The user replaced one with a folder of their own; a second start
    // keeps it, makes nothing new and reports nothing.
    ASSERT_TRUE(QFile::remove(linkFolder() + "音乐"));
    ASSERT_TRUE(QDir().mkpath(linkFolder() + "音乐"));
    EXPECT_TRUE(link().empty());
    EXPECT_TRUE(QFileInfo(linkFolder() + "音乐").isDir());
    EXPECT_FALSE(QFileInfo(linkFolder() + "音乐").isSymLink());
    // QDir::System is included so that dangling links are listed as well. Six entries means the
    // second run neither added nor removed one.
    EXPECT_EQ(QDir(linkFolder()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size(), 6);
}

TEST_F(DataLinks, AFileInTheWayIsReported)
{
    ASSERT_TRUE(QDir().mkpath(linkFolder()));
    // A regular file where the link should go makes one error, which names the link's target path,
    // data() plus "/Documents".
    write(linkFolder() + "文档", "x");
    const std::vector<std::string> errors = link();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0],
              "[VexaManager] link path '" + data().toStdString() + "/Documents' failed!");
}

TEST_F(DataLinks, ALinkFolderThatIsALinkIsNotFollowed)
{
    const QString elsewhere = m_tmp.path() + "/home";
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ASSERT_TRUE(QDir().mkpath(data()));
    // Because data() ends in a slash, this is the link folder's path without its trailing slash.
    // Making that path a link to another folder must produce one error and leave the other folder
    // empty.
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(data() + ".移动数据").constData()),
              0);
    const std::vector<std::string> errors = link();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "[VexaManager] link folder '" + linkFolder().toStdString() + "' can't be made!");
    EXPECT_TRUE(QDir(elsewhere).isEmpty());
}

} // namespace
