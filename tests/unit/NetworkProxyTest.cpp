/*
 * Checks NetworkProxy::requestsFor, which turns a proxy mode, an ignore list, the installed
 * protocol schemas and an optional single protocol into the list of requests to send. Each case
 * runs requestsFor with the shared ignore list and compares both lists as PrintTo writes them. The
 * cases expect auto, none, an empty mode or any other spelling of manual to give a single
 * disabling request. They expect manual to give one request per schema, disabled where the host is
 * empty, the port is zero or the host is on the ignore list.
 */
#include "NetworkProxy.h"

#include "QtPrinters.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

using namespace vexa::manager;

using Request = NetworkProxy::Request;
using ProxyInfo = NetworkProxy::ProxyInfo;

// Writes a Request as {enable, "protocol", "host", port}; described() uses the same text, so every
// field takes part in the comparison.
inline void PrintTo(const Request &r, std::ostream *os)
{
    *os << "{" << r.enable << ", \"" << r.protocal.toStdString() << "\", \"" << r.host.toStdString() << "\", "
        << r.port << "}";
}

namespace {

// Each request as PrintTo writes it, to compare and print.
std::vector<std::string> described(const QVector<Request> &requests)
{
    std::vector<std::string> out;
    for (const Request &r : requests) {
        std::ostringstream text;
        PrintTo(r, &text);
        out.push_back(text.str());
    }
    return out;
}

const QStringList kIgnore{"localhost", "127.0.0.0/8", "::1", "intranet.lan"};

// Every protocol schema installed, as the desktop has them.
const QVector<ProxyInfo> kAll{{nullptr, "http", "proxy.lan", 3128},
                              {nullptr, "https", "secure.lan", 443},
                              {nullptr, "ftp", "", 21},
                              {nullptr, "socks", "socks.lan", 0}};

// One row: the mode and the schemas installed, the protocol asked for, and the requests expected,
// in schema order.
struct RequestCase
{
    const char *name;
    QString mode;
    QVector<ProxyInfo> proxies;
    // Empty asks for every installed schema. A named protocol asks for that schema only and gives
    // no request at all when it is not installed.
    QString protocal;
    QVector<Request> expected;
};

class Requests : public testing::TestWithParam<RequestCase>
{
};

TEST_P(Requests, FollowModeHostAndPort)
{
    const RequestCase &c = GetParam();
    // Comparing the printed forms shows both whole lists when they differ.
    EXPECT_EQ(described(NetworkProxy::requestsFor(c.mode, kIgnore, c.proxies, c.protocal)), described(c.expected));
}

// The last argument names each instance after the case's name field.
INSTANTIATE_TEST_SUITE_P(
    NetworkProxy, Requests,
    testing::Values(
        RequestCase{"auto_disables_once", "auto", kAll, "", {{false, "", "", 0}}},
        RequestCase{"none_disables_once", "none", kAll, "https", {{false, "", "", 0}}},
        RequestCase{"no_main_schema_disables", "", kAll, "", {{false, "", "", 0}}},
        RequestCase{"manual_every_protocol",
                    "manual",
                    kAll,
                    "",
                    {{true, "http", "proxy.lan", 3128},
                     {true, "https", "secure.lan", 443},
                     {false, "ftp", "", 21},
                     {false, "socks", "socks.lan", 0}}},
        RequestCase{"manual_one_protocol", "manual", kAll, "https", {{true, "https", "secure.lan", 443}}},
        RequestCase{"manual_only_http_installed",
                    "manual",
                    {{nullptr, "http", "proxy.lan", 3128}},
                    "",
                    {{true, "http", "proxy.lan", 3128}}},
        RequestCase{"manual_protocol_not_installed", "manual", {{nullptr, "http", "proxy.lan", 3128}}, "ftp", {}},
        RequestCase{"ignored_host_keeps_host_and_port",
                    "manual",
                    {{nullptr, "http", "intranet.lan", 8080}},
                    "",
                    {{false, "http", "intranet.lan", 8080}}},
        RequestCase{"ignored_hosts_compare_exactly",
                    "manual",
                    {{nullptr, "http", "Intranet.lan", 8080}, {nullptr, "https", "127.0.0.1", 8443}},
                    "",
                    {{true, "http", "Intranet.lan", 8080}, {true, "https", "127.0.0.1", 8443}}},
        RequestCase{"mode_is_case_sensitive", "Manual", kAll, "", {{false, "", "", 0}}}),
    [](const testing::TestParamInfo<RequestCase> &info) { return std::string(info.param.name); });

} // namespace
