// dbusclient-probe METHOD ARGS...
//
// Calls one method of the container daemon client, as the daemons do, and
// prints its result (for the property setters, whether the daemon took the
// value: "true" or "false"), so that the integration tests can drive the real class
// through the world's buses and check what the daemon saw.

#include "ContainerDaemonClient.h"

#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <vector>
#include <string>

#include <syslog.h>
#include <unistd.h>

namespace {

using Client = vexa::ContainerDaemonClient;
// A method's result as printed, or nothing for a method without one.
using Result = std::optional<QString>;

struct Method
{
    QStringList parameters; // for the usage text; "i:" marks an int
    std::function<Result(const QStringList &, const std::vector<int> &)> call;
};

// Texts stay texts even when they look like numbers: a property value "1" is
// sent as a string, only the parameters marked int go out as ints.
const std::map<std::string, Method> &methods()
{
    static const std::map<std::string, Method> table = {
        {"Prepare", {{"user", "i:uid"}, [](const QStringList &s, const std::vector<int> &i) {
             return Result(QString::number(Client::Prepare(s[0], i[1])));
         }}},
        {"StopContainer", {{"user", "i:uid"}, [](const QStringList &s, const std::vector<int> &i) {
             return Result(QString::number(Client::StopContainer(s[0], i[1])));
         }}},
        {"SetPropOfContainer",
         {{"user", "i:uid", "prop", "value"}, [](const QStringList &s, const std::vector<int> &i) {
              return Result(Client::SetPropOfContainer(s[0], i[1], s[2], s[3]) ? "true" : "false");
          }}},
        {"SetDefaultPropOfContainer",
         {{"user", "i:uid", "prop", "value"}, [](const QStringList &s, const std::vector<int> &i) {
              return Result(Client::SetDefaultPropOfContainer(s[0], i[1], s[2], s[3]) ? "true" : "false");
          }}},
        {"GetPropOfContainer",
         {{"user", "i:uid", "prop"}, [](const QStringList &s, const std::vector<int> &i) {
              return Result(Client::GetPropOfContainer(s[0], i[1], s[2]));
          }}},
        {"SetFocusOnContainer",
         {{"user", "i:uid", "i:value"}, [](const QStringList &s, const std::vector<int> &i) {
              Client::SetFocusOnContainer(s[0], i[1], i[2]);
              return Result();
          }}},
    };
    return table;
}

int usage()
{
    std::fprintf(stderr, "usage: dbusclient-probe METHOD ARGS...\n");
    for (const auto &[name, method] : methods())
        std::fprintf(stderr, "  %s %s\n", name.c_str(), qPrintable(method.parameters.join(' ')));
    return 2;
}

// Leaves as the manager does: Qt's D-Bus thread may still run, and the
// static destructors (the bus connections' among them) must not run under it.
[[noreturn]] void endProcess(int code)
{
    std::fflush(nullptr);
    closelog();
    _exit(code);
}

} // namespace

static int run(int argc, char *argv[])
{
    if (argc < 2)
        return usage();
    const auto found = methods().find(argv[1]);
    if (found == methods().end()) {
        std::fprintf(stderr, "dbusclient-probe: no method %s\n", argv[1]);
        return usage();
    }
    const Method &method = found->second;
    if (argc - 2 != method.parameters.size()) {
        std::fprintf(stderr, "dbusclient-probe: %s takes %d arguments\n", argv[1],
                     int(method.parameters.size()));
        return usage();
    }

    // Arguments are taken as UTF-8 whatever the locale, so a test can send
    // any text through the client and compare bytes.
    QStringList texts;
    std::vector<int> numbers;
    for (int k = 0; k < method.parameters.size(); ++k) {
        texts << QString::fromUtf8(argv[k + 2]);
        int number = 0;
        if (method.parameters[k].startsWith("i:")) {
            bool ok = false;
            number = texts.last().toInt(&ok);
            if (!ok) {
                std::fprintf(stderr, "dbusclient-probe: %s is not an int: %s\n",
                             qPrintable(method.parameters[k].mid(2)), argv[k + 2]);
                return 2;
            }
        }
        numbers.push_back(number);
    }

    const Result result = method.call(texts, numbers);
    if (result) {
        const QByteArray out = result->toUtf8() + '\n';
        std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    endProcess(run(argc, argv));
}
