/*
 * Tests NetworkConfig, which reads values from the [network] group of an ini file, and
 * NetworkSettings, which pushes them as container properties through a setter callback. Reading
 * cases write a file, make a NetworkConfig on it and check that the getters keep only usable
 * values. Push cases use the Pushes fixture, whose setter records each key and value and can fail
 * chosen calls once. They check that construction pushes the proxy, then the DNS list, then the
 * tun device numbers, and that an update sends only what changed. They also check that a refused
 * push is sent again by the next update or by pushPending().
 */
#include "vexa/network/NetworkConfig.h"
#include "vexa/network/NetworkSettings.h"

#include "QtPrinters.h"
#include "SyslogCapture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

using namespace vexa::manager;

using vexa::manager::network::NetworkConfig;
using vexa::manager::network::NetworkSettings;

namespace {

// QSettings keeps what it read of a file while the file's size and time
// stay the same; each write here gets a later time, as a rewrite by hand
// would.
void writeFile(const QString &path, const QByteArray &content)
{
    // Static, so each write during the whole run is stamped one second after the previous one,
    // even when several writes fall in the same wall-clock second.
    static QDateTime stamp = QDateTime::currentDateTime();
    stamp = stamp.addSecs(1);
    QFile file(path);
    // A failed ASSERT here only leaves writeFile; the calling test goes on with the failure
    // recorded.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(content), content.size());
    ASSERT_TRUE(file.flush());
    // Set after the flush, so no later write of the data moves the time back to now.
    ASSERT_TRUE(file.setFileTime(stamp, QFileDevice::FileModificationTime));
}

// One string per list, so a failing EXPECT_EQ prints both lists.
std::string printable(const QStringList &list)
{
    return ("[" + list.join(", ") + "]").toStdString();
}

// ---------------------------------------------------------------- reading

struct ReadCase
{
    const char *name;
    const char *file; // nullptr: no file at all
    // Empty values here are what the getters give when nothing usable is set.
    QStringList dns;
    QString host;
    // 0 when the port is missing or unusable.
    unsigned port;
};

class ReadConfig : public testing::TestWithParam<ReadCase>
{
};

TEST_P(ReadConfig, GettersTakeOnlyUsableValues)
{
    const ReadCase &c = GetParam();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("vexa.ini"));
    // Without a file, the config is made on a path that does not exist.
    if (c.file)
        writeFile(path, c.file);
    NetworkConfig config(path);
    EXPECT_EQ(printable(config.getDnsList()), printable(c.dns));
    EXPECT_EQ(config.getHttpProxyHost(), c.host);
    EXPECT_EQ(config.getHttpProxyPort(), c.port);
}

INSTANTIATE_TEST_SUITE_P(
    NetworkConfig, ReadConfig,
    testing::Values(
        ReadCase{"no_file", nullptr, {}, "", 0},
        ReadCase{"no_group", "[camera]\ndns_list=8.8.8.8\n", {}, "", 0},
        ReadCase{"group_case_differs", "[Network]\ndns_list=8.8.8.8\nhttp_proxy_host=p\nhttp_proxy_port=1\n", {}, "", 0},
        ReadCase{"full", "[camera]\nx=1\n[network]\ndns_list=8.8.8.8 1.1.1.1\nhttp_proxy_host=proxy.lan\n"
                         "http_proxy_port=3128\n",
                 {"8.8.8.8", "1.1.1.1"}, "proxy.lan", 3128},
        ReadCase{"two_blanks", "[network]\ndns_list=8.8.8.8  1.1.1.1\n", {"8.8.8.8", "1.1.1.1"}, "", 0},
        ReadCase{"field_of_256", "[network]\ndns_list=256.1.1.1 9.9.9.9\n", {"9.9.9.9"}, "", 0},
        ReadCase{"names_and_bad_fields_dropped",
                 "[network]\ndns_list= dns.example 1.2.3 1.2.3.4.5 0001.2.3.4 010.0.0.1 ::1 255.255.255.255 \n",
                 {"010.0.0.1", "255.255.255.255"}, "", 0},
        ReadCase{"negative_port", "[network]\nhttp_proxy_host=p\nhttp_proxy_port=-8080\n", {}, "p", 0},
        ReadCase{"port_not_a_number", "[network]\nhttp_proxy_port=80a\n", {}, "", 0},
        ReadCase{"port_past_int", "[network]\nhttp_proxy_port=3000000000\n", {}, "", 3000000000u},
        ReadCase{"utf8_host", "[network]\nhttp_proxy_host=pr\xc3\xb6xy\n", {}, QStringLiteral("pr\u00f6xy"), 0}),
    [](const testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

// getValueFromConfig tells three states apart: a null string for a missing file or group, an empty
// non-null string for a missing key, and the text otherwise.
TEST(NetworkConfig, MissingFileOrGroupReadsNullAndMissingKeyEmpty)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("vexa.ini"));
    NetworkConfig config(path);
    EXPECT_TRUE(config.getValueFromConfig("network", "dns_list").isNull());
    // Written after the object was made, yet read by its next calls, so the file is read again on
    // each call.
    writeFile(path, "[display]\nwidth=1\n[network]\nhttp_proxy_port=1\n");
    EXPECT_TRUE(config.getValueFromConfig("camera", "x").isNull());
    const QString missingKey = config.getValueFromConfig("network", "dns_list");
    EXPECT_FALSE(missingKey.isNull());
    EXPECT_EQ(missingKey, "");
    EXPECT_EQ(config.getValueFromConfig("display", "width"), "1");
}

// isValidIpAddress wants exactly four dot-separated decimal fields, each 0 to 255 with at most
// three digits. 1.2.3.0255 fails on four digits, and a blank, newline, prefix length, letter,
// trailing dot or empty field fails too.
TEST(NetworkConfig, IpAddressTest)
{
    const struct
    {
        const char *text;
        bool valid;
    } cases[] = {
        {"0.0.0.0", true},       {"192.168.001.010", true}, {"199.99.9.249", true},  {"255.255.255.255", true},
        {"256.0.0.1", false},    {"1.2.3.300", false},      {"1.2.3.0255", false},   {"1.2.3", false},
        {"1.2.3.4.", false},     {" 1.2.3.4", false},       {"1.2.3.4\n", false},    {"a1.2.3.4", false},
        {"1.2.3.4/24", false},   {"", false},               {"::1", false},          {"1..2.3", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(NetworkConfig::isValidIpAddress(c.text), c.valid) << c.text;
}

// ---------------------------------------------------------------- pushing

using Calls = std::vector<std::pair<std::string, std::string>>;

// A NetworkSettings over a file of the test's, recording each property set.
class Pushes : public testing::Test
{
protected:
    // A fresh temporary folder per test, so the ini path holds no file until the test writes one.
    void SetUp() override { path = dir.filePath(QStringLiteral("vexa.ini")); }

    // Construction pushes at once, so the first push's calls are recorded before make() returns.
    // With no tun path given, it points at a name that never exists in the folder, so no tun
    // numbers are pushed.
    std::unique_ptr<NetworkSettings> make(const QString &tunPath = QString())
    {
        return std::make_unique<NetworkSettings>(
            path, tunPath.isEmpty() ? dir.filePath(QStringLiteral("no-tun")) : tunPath,
            [this](const QString &key, const QString &value) {
                // Each call is recorded before its result is chosen, so a failed call still
                // appears in the list.
                calls.emplace_back(key.toStdString(), value.toStdString());
                // A call named in failOnce fails, the first time only.
                const auto failing = std::find(failOnce.begin(), failOnce.end(), calls.back());
                // Matching takes key and value together. Only the first matching entry is used up,
                // so a call listed twice fails twice.
                if (failing == failOnce.end())
                    return true;
                failOnce.erase(failing);
                return false;
            });
    }

    // Hands over the calls so far and empties the record, so each check sees only what came after
    // the previous take().
    Calls take()
    {
        Calls out;
        out.swap(calls);
        return out;
    }

    QTemporaryDir dir;
    QString path;
    Calls calls;
    // Calls to refuse on their next occurrence; each entry is removed by the failure it causes.
    Calls failOnce;
};

struct UpdateCase
{
    const char *name;
    // Written before make(), so these values are what construction pushes (first).
    const char *before; // the file when the object is made
    Calls first;
    const char *after; // the file at the next update
    Calls second;
};

class PushUpdates : public Pushes, public testing::WithParamInterface<UpdateCase>
{
};

// The third update checks that the object compares with what it pushed last, not only with the
// file.
TEST_P(PushUpdates, SendOnlyWhatChanged)
{
    const UpdateCase &c = GetParam();
    // The file is written before make(), since construction already pushes.
    writeFile(path, c.before);
    auto settings = make();
    EXPECT_EQ(take(), c.first);
    writeFile(path, c.after);
    settings->updateNetworkSettings();
    EXPECT_EQ(take(), c.second);
    settings->updateNetworkSettings();
    EXPECT_EQ(take(), Calls{}) << "an update with an unchanged file sends nothing";
}

// Fills dns1 to dns3; both constants serve as the starting file of several cases.
const char kThreeDns[] = "[network]\ndns_list=1.1.1.1 2.2.2.2 3.3.3.3\n";
const char kProxy[] = "[network]\nhttp_proxy_host=proxy.lan\nhttp_proxy_port=3128\n";

// The DNS list is compared regardless of order but counting repeats. Any other change clears one
// slot per entry last pushed, from dns1, then sets the new entries from dns1. Host and port are
// compared and sent separately. A removed proxy leaves the container's values alone. A port of
// zero or below, or a missing host, pushes no proxy. The proxy goes before the DNS list, and ::1
// is accepted as a host.
INSTANTIATE_TEST_SUITE_P(
    NetworkSettings, PushUpdates,
    testing::Values(
        UpdateCase{"nothing_to_push", "", {}, "[camera]\nx=1\n", {}},
        UpdateCase{"three_dns_then_one", kThreeDns,
                   {{"sys.custom.dns1", "1.1.1.1"}, {"sys.custom.dns2", "2.2.2.2"}, {"sys.custom.dns3", "3.3.3.3"}},
                   "[network]\ndns_list=9.9.9.9\n",
                   {{"sys.custom.dns1", ""},
                    {"sys.custom.dns2", ""},
                    {"sys.custom.dns3", ""},
                    {"sys.custom.dns1", "9.9.9.9"}}},
        UpdateCase{"dns_reordered_is_unchanged", kThreeDns,
                   {{"sys.custom.dns1", "1.1.1.1"}, {"sys.custom.dns2", "2.2.2.2"}, {"sys.custom.dns3", "3.3.3.3"}},
                   "[network]\ndns_list=3.3.3.3 1.1.1.1 2.2.2.2\n", {}},
        // Same length, every new entry among the old ones, yet 2.2.2.2 is gone.
        UpdateCase{"dns_repeated_in_place_of_another", "[network]\ndns_list=1.1.1.1 2.2.2.2\n",
                   {{"sys.custom.dns1", "1.1.1.1"}, {"sys.custom.dns2", "2.2.2.2"}},
                   "[network]\ndns_list=1.1.1.1 1.1.1.1\n",
                   {{"sys.custom.dns1", ""},
                    {"sys.custom.dns2", ""},
                    {"sys.custom.dns1", "1.1.1.1"},
                    {"sys.custom.dns2", "1.1.1.1"}}},
        UpdateCase{"dns_removed_is_cleared", "[network]\ndns_list=1.1.1.1\n", {{"sys.custom.dns1", "1.1.1.1"}},
                   "[network]\ndns_list=\n", {{"sys.custom.dns1", ""}}},
        UpdateCase{"proxy_then_new_port", kProxy,
                   {{"sys.httpproxy.host", "proxy.lan"}, {"sys.httpproxy.port", "3128"}},
                   "[network]\nhttp_proxy_host=proxy.lan\nhttp_proxy_port=8080\n", {{"sys.httpproxy.port", "8080"}}},
        UpdateCase{"proxy_then_new_host", kProxy,
                   {{"sys.httpproxy.host", "proxy.lan"}, {"sys.httpproxy.port", "3128"}},
                   "[network]\nhttp_proxy_host=10.0.0.1\nhttp_proxy_port=3128\n", {{"sys.httpproxy.host", "10.0.0.1"}}},
        UpdateCase{"proxy_removed_is_left_as_it_is", kProxy,
                   {{"sys.httpproxy.host", "proxy.lan"}, {"sys.httpproxy.port", "3128"}}, "", {}},
        UpdateCase{"port_zero_pushes_no_proxy", "[network]\nhttp_proxy_host=proxy.lan\nhttp_proxy_port=0\n", {},
                   "[network]\nhttp_proxy_host=proxy.lan\n", {}},
        UpdateCase{"negative_port_pushes_no_proxy", "[network]\nhttp_proxy_host=proxy.lan\nhttp_proxy_port=-1\n", {},
                   "[network]\nhttp_proxy_port=3128\n", {}},
        UpdateCase{"proxy_before_dns", "[network]\ndns_list=8.8.8.8\nhttp_proxy_host=::1\nhttp_proxy_port=3128\n",
                   {{"sys.httpproxy.host", "::1"}, {"sys.httpproxy.port", "3128"}, {"sys.custom.dns1", "8.8.8.8"}},
                   "[network]\ndns_list=8.8.8.8\nhttp_proxy_host=::1\nhttp_proxy_port=3128\n", {}}),
    [](const testing::TestParamInfo<UpdateCase> &info) { return std::string(info.param.name); });

// A push the container daemon did not take (missing, slow or refusing) is not
// remembered: the update stops there, and the next one, with the file
// unchanged, sends what is left.
struct FailureCase
{
    const char *name;
    const char *file;
    // Refused on their first try during the first update; construction from kThreeDns ran with
    // nothing refused.
    Calls failOnce;
    Calls first;  // the calls made, the failed one last
    Calls second; // the next update's
};

class PushFailures : public Pushes, public testing::WithParamInterface<FailureCase>
{
};

TEST_P(PushFailures, AFailedPushIsSentAgainByTheNextUpdate)
{
    const FailureCase &c = GetParam();
    writeFile(path, kThreeDns);
    auto settings = make();
    // Drops construction's pushes of kThreeDns, so only the updates are checked.
    take();
    writeFile(path, c.file);
    // Set only after make(), so the refusals hit the update and not construction.
    failOnce = c.failOnce;
    settings->updateNetworkSettings();
    EXPECT_EQ(take(), c.first);
    settings->updateNetworkSettings();
    EXPECT_EQ(take(), c.second);
    settings->updateNetworkSettings();
    EXPECT_EQ(take(), Calls{}) << "all pushed, nothing more to send";
}

// The proxy_host case shows that a refused host stops the update before the port and the DNS list,
// and the next update sends all of them. In the proxy_port case the host went through, so only the
// port is sent again. In clearing_the_old_list, the refused clear of dns2 stops before dns3 and
// the new entry, and the next update clears again from dns1.
INSTANTIATE_TEST_SUITE_P(
    NetworkSettings, PushFailures,
    testing::Values(
        FailureCase{"proxy_host", "[network]\nhttp_proxy_host=proxy.lan\nhttp_proxy_port=3128\ndns_list=9.9.9.9\n",
                    {{"sys.httpproxy.host", "proxy.lan"}},
                    {{"sys.httpproxy.host", "proxy.lan"}},
                    {{"sys.httpproxy.host", "proxy.lan"},
                     {"sys.httpproxy.port", "3128"},
                     {"sys.custom.dns1", ""},
                     {"sys.custom.dns2", ""},
                     {"sys.custom.dns3", ""},
                     {"sys.custom.dns1", "9.9.9.9"}}},
        FailureCase{"proxy_port", "[network]\nhttp_proxy_host=proxy.lan\nhttp_proxy_port=3128\n" "dns_list=1.1.1.1 2.2.2.2 3.3.3.3\n",
                    {{"sys.httpproxy.port", "3128"}},
                    {{"sys.httpproxy.host", "proxy.lan"}, {"sys.httpproxy.port", "3128"}},
                    {{"sys.httpproxy.port", "3128"}}},
        FailureCase{"second_dns", "[network]\ndns_list=4.4.4.4 5.5.5.5\n", {{"sys.custom.dns2", "5.5.5.5"}},
                    {{"sys.custom.dns1", ""},
                     {"sys.custom.dns2", ""},
                     {"sys.custom.dns3", ""},
                     {"sys.custom.dns1", "4.4.4.4"},
                     {"sys.custom.dns2", "5.5.5.5"}},
                    // The third was cleared already.
                    {{"sys.custom.dns1", ""},
                     {"sys.custom.dns2", ""},
                     {"sys.custom.dns1", "4.4.4.4"},
                     {"sys.custom.dns2", "5.5.5.5"}}},
        FailureCase{"clearing_the_old_list", "[network]\ndns_list=9.9.9.9\n", {{"sys.custom.dns2", ""}},
                    {{"sys.custom.dns1", ""}, {"sys.custom.dns2", ""}},
                    {{"sys.custom.dns1", ""},
                     {"sys.custom.dns2", ""},
                     {"sys.custom.dns3", ""},
                     {"sys.custom.dns1", "9.9.9.9"}}}),
    [](const testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

// After a clear that stopped at dns2, the file's return to the three old entries does not count as
// unchanged. All three slots are cleared and set again.
TEST_F(Pushes, AListHalfClearedCountsAsChangedEvenWhenTheFileIsBackToIt)
{
    writeFile(path, kThreeDns);
    auto settings = make();
    take();
    writeFile(path, "[network]\ndns_list=9.9.9.9\n");
    // The first update clears dns1 and is refused at dns2, leaving the container's list half
    // cleared.
    failOnce = {{"sys.custom.dns2", ""}};
    settings->updateNetworkSettings();
    take();
    writeFile(path, kThreeDns);
    settings->updateNetworkSettings();
    EXPECT_EQ(take(), (Calls{{"sys.custom.dns1", ""},
                             {"sys.custom.dns2", ""},
                             {"sys.custom.dns3", ""},
                             {"sys.custom.dns1", "1.1.1.1"},
                             {"sys.custom.dns2", "2.2.2.2"},
                             {"sys.custom.dns3", "3.3.3.3"}}));
}

// What the daemon refused while the manager started is sent again when the
// container boots or the daemon comes back: only that, in the order of a
// first push, the tun numbers last.
TEST_F(Pushes, PushPendingSendsWhatWasRefusedAndNothingElse)
{
    // Construction goes on to the tun numbers after a refused proxy or DNS push. pushPending()
    // then sends only what was refused or skipped, in first-push order. A refused tun major also
    // skips the minor, so both are sent later.
    const char file[] = "[network]\nhttp_proxy_host=proxy.lan\nhttp_proxy_port=3128\ndns_list=9.9.9.9\n";
    // A character device with both numbers above 0, as /dev/net/tun.
    const QString tun = QStringLiteral("/dev/null");
    // The numbers /dev/null carries; cases name single entries of this list to refuse just that
    // push.
    const Calls tunCalls{{"sys.tun.device.major", "1"}, {"sys.tun.device.minor", "3"}};
    const struct
    {
        const char *name;
        Calls failOnce;
        Calls first; // construction
        Calls pending; // pushPending()
    } cases[] = {
        {"nothing refused", {},
         {{"sys.httpproxy.host", "proxy.lan"}, {"sys.httpproxy.port", "3128"}, {"sys.custom.dns1", "9.9.9.9"},
          tunCalls[0], tunCalls[1]},
         {}},
        {"the port refused", {{"sys.httpproxy.port", "3128"}},
         {{"sys.httpproxy.host", "proxy.lan"}, {"sys.httpproxy.port", "3128"}, tunCalls[0], tunCalls[1]},
         {{"sys.httpproxy.port", "3128"}, {"sys.custom.dns1", "9.9.9.9"}}},
        {"the tun minor refused", {tunCalls[1]},
         {{"sys.httpproxy.host", "proxy.lan"}, {"sys.httpproxy.port", "3128"}, {"sys.custom.dns1", "9.9.9.9"},
          tunCalls[0], tunCalls[1]},
         {tunCalls[1]}},
        {"the tun major refused", {tunCalls[0]},
         {{"sys.httpproxy.host", "proxy.lan"}, {"sys.httpproxy.port", "3128"}, {"sys.custom.dns1", "9.9.9.9"},
          tunCalls[0]},
         {tunCalls[0], tunCalls[1]}},
    };
    // Each case makes a fresh object on the same file, with failOnce set first so the refusals hit
    // construction.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, file);
        failOnce = c.failOnce;
        auto settings = make(tun);
        EXPECT_EQ(take(), c.first);
        settings->pushPending();
        EXPECT_EQ(take(), c.pending);
        settings->pushPending();
        EXPECT_EQ(take(), Calls{}) << "all pushed, nothing more to send";
    }
}

// While the proxy or the DNS list is refused, the tun numbers wait.
TEST_F(Pushes, PushPendingKeepsTheOrderOfAFirstPush)
{
    writeFile(path, "[network]\ndns_list=9.9.9.9\n");
    // Refuses the DNS entry and the tun major during construction.
    failOnce = {{"sys.custom.dns1", "9.9.9.9"}, {"sys.tun.device.major", "1"}};
    auto settings = make(QStringLiteral("/dev/null"));
    take();
    // pushPending() starts by clearing dns1, the slot whose push was refused. Refusing that clear
    // stops it before the DNS entry and the tun numbers.
    failOnce = {{"sys.custom.dns1", ""}};
    settings->pushPending();
    EXPECT_EQ(take(), (Calls{{"sys.custom.dns1", ""}}));
    // Retries the clear, then the entry, then both tun numbers, in that order.
    settings->pushPending();
    EXPECT_EQ(take(), (Calls{{"sys.custom.dns1", ""},
                             {"sys.custom.dns1", "9.9.9.9"},
                             {"sys.tun.device.major", "1"},
                             {"sys.tun.device.minor", "3"}}));
}

// Each case expects no push and exactly one LOG_ERR line naming the key, the file and the reason.
// The first host is a quoted value with an escaped newline followed by more text. Ports above
// 65535 are refused here, though NetworkConfig reads 3000000000 whole.
TEST_F(Pushes, ProxyValuesTheContainerCannotUseAreRefusedWithAnError)
{
    const std::string file = path.toStdString();
    const std::string hostUnusable = "[NetworkSettings][updateNetworkSettings] http_proxy_host in " + file +
                                     " is no host name or address; proxy not set.";
    // Builds the expected error line for a given port text.
    const auto portOutOfRange = [&file](const char *port) {
        return std::string("[NetworkSettings][updateNetworkSettings] http_proxy_port ") + port + " in " + file +
               " is out of range; proxy not set.";
    };
    const struct
    {
        const char *file;
        std::string line;
    } cases[] = {
        {"[network]\nhttp_proxy_host=\"proxy\\nsys.other=1\"\nhttp_proxy_port=3128\n", hostUnusable},
        {"[network]\nhttp_proxy_host=my proxy\nhttp_proxy_port=3128\n", hostUnusable},
        {"[network]\nhttp_proxy_host=http://proxy.lan\nhttp_proxy_port=3128\n", hostUnusable},
        {"[network]\nhttp_proxy_host=1.2.3.999\nhttp_proxy_port=3128\n", hostUnusable},
        {"[network]\nhttp_proxy_host=proxy.lan\nhttp_proxy_port=65536\n", portOutOfRange("65536")},
        {"[network]\nhttp_proxy_host=proxy.lan\nhttp_proxy_port=3000000000\n", portOutOfRange("3000000000")},
    };
    for (const auto &c : cases) {
        writeFile(path, c.file);
        // Made for each case, so lines() holds only this construction's errors.
        SyslogCapture errors(LOG_ERR);
        auto settings = make();
        EXPECT_EQ(take(), Calls{}) << c.file;
        EXPECT_EQ(errors.lines(), std::vector<std::string>{c.line}) << c.file;
    }
}

// A host passes as dot-separated labels of letters, digits, hyphens and underscores, with one
// trailing dot allowed, or as an IPv4 or IPv6 address. A label that starts or ends with a hyphen
// fails, and so do an empty label, blanks, a scheme, brackets, a zone id, non-ASCII text, a bad
// IPv4 address and a last label that is all digits, such as web.1.
TEST(NetworkSettings, ProxyHostTest)
{
    const struct
    {
        const char *host;
        bool valid;
    } cases[] = {
        {"proxy", true},         {"proxy.corp.example", true}, {"my_proxy-1.lan.", true}, {"10.0.0.1", true},
        {"::1", true},           {"fe80::1%eth0", false},       {"2001:db8::8", true},     {"", false},
        {"-proxy", false},       {"proxy-.lan", false},         {"a..b", false},           {".lan", false},
        {"proxy lan", false},    {"proxy\n", false},            {"http://p", false},       {"[::1]", false},
        {"1.2.3.999", false},    {"p\xc3\xb6xy", false},        {"10.0.0.1.", false},      {"web.1", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(NetworkSettings::isValidProxyHost(QString::fromUtf8(c.host)), c.valid) << c.host;
    // 254 letters, each allowed on its own, are still refused, so length is checked too.
    EXPECT_FALSE(NetworkSettings::isValidProxyHost(QString(254, QLatin1Char('a'))));
}

// ---------------------------------------------------------------- tun

TEST(NetworkSettings, TunPropertiesOnlyForACharacterDeviceWithBothNumbers)
{
    using P = NetworkSettings::Properties;
    // Only a character device with both numbers above zero gives the two properties, written in
    // decimal.
    const P tun{{"sys.tun.device.major", "10"}, {"sys.tun.device.minor", "200"}};
    EXPECT_EQ(NetworkSettings::tunDeviceProperties(S_IFCHR | 0600, makedev(10, 200)), tun);
    EXPECT_EQ(NetworkSettings::tunDeviceProperties(S_IFBLK | 0600, makedev(10, 200)), P{});
    EXPECT_EQ(NetworkSettings::tunDeviceProperties(S_IFREG | 0600, makedev(10, 200)), P{});
    EXPECT_EQ(NetworkSettings::tunDeviceProperties(S_IFCHR | 0600, makedev(0, 200)), P{});
    EXPECT_EQ(NetworkSettings::tunDeviceProperties(S_IFCHR | 0600, makedev(10, 0)), P{});
    // Large numbers come through in decimal unchanged.
    const P big{{"sys.tun.device.major", "4095"}, {"sys.tun.device.minor", "1048575"}};
    EXPECT_EQ(NetworkSettings::tunDeviceProperties(S_IFCHR, makedev(4095, 1048575)), big);
}

TEST_F(Pushes, TunNumbersFollowTheNetworkValuesAndAreReadOnce)
{
    writeFile(path, "[network]\ndns_list=8.8.8.8\n");
    // /dev/null is a character device with major 1 and minor 3 everywhere.
    auto settings = make(QStringLiteral("/dev/null"));
    EXPECT_EQ(take(), (Calls{{"sys.custom.dns1", "8.8.8.8"},
                             {"sys.tun.device.major", "1"},
                             {"sys.tun.device.minor", "3"}}));
    // An update pushes no tun numbers again; they are read once, at construction.
    settings->updateNetworkSettings();
    EXPECT_EQ(take(), Calls{});

    // A device node that is missing or no device sets nothing.
    writeFile(dir.filePath(QStringLiteral("plain")), "");
    // Each object is a temporary that pushes dns1 and is destroyed at once. A plain file or a
    // missing path adds no tun calls.
    make(dir.filePath(QStringLiteral("plain")));
    make(dir.filePath(QStringLiteral("missing")));
    EXPECT_EQ(take(), (Calls{{"sys.custom.dns1", "8.8.8.8"}, {"sys.custom.dns1", "8.8.8.8"}}));
}

} // namespace
