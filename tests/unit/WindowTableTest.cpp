// The window front ends of the container's displays: what each launch result
// starts and signals, the front end's argument list, and the display map
// that closing by id and the close results use.

#include "WindowTable.h"

#include "ManagerLogTexts.h"
#include "QtPrinters.h"
#include "SignalManager.h"
#include "SyslogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vexa::manager;

namespace {

// A desktop of the test's own: the windows it was asked to start and the
// signals the table sent, one readable line each.
class Windows : public testing::Test
{
protected:
    Windows()
        : table(WindowTable::Host{[this](const QString &exec, const QStringList &args) {
                                      starts.push_back((QStringList{exec} + args).join(QLatin1Char(' ')).toStdString());
                                      return true;
                                  },
                                  [this](const QString &pkgName) { return running.contains(pkgName); },
                                  [this] { return cpu; }})
    {
        QObject::connect(&table, &WindowTable::sigAppResumed, [this](int id, QString pkg) {
            events.push_back("sigAppResumed " + std::to_string(id) + " " + pkg.toStdString());
        });
        QObject::connect(&table, &WindowTable::appIsAlreadyRunning, [this](int id, QString name, QString pkg) {
            events.push_back("appIsAlreadyRunning " + std::to_string(id) + " " + name.toStdString() + " " +
                             pkg.toStdString());
        });
        QObject::connect(&table, &WindowTable::virtualScreenClosed,
                         [this](QString pkg) { events.push_back("virtualScreenClosed " + pkg.toStdString()); });
        m_close = QObject::connect(SignalManager::Instance(), &SignalManager::requestCloseApp,
                                   [this](QString name, QString pkg) {
                                       events.push_back("requestCloseApp " + name.toStdString() + " " +
                                                        pkg.toStdString());
                                   });
    }

    ~Windows() override { QObject::disconnect(m_close); }

    void launched(const QString &pkg, int display, bool exists = false, int resumed = 0, bool result = true)
    {
        table.onSendLaunchInfo(QStringLiteral("App"), pkg, result, display, 800, 600, 160, false, exists, resumed);
    }

    std::vector<std::string> starts;
    std::vector<std::string> events;
    QStringList running;
    int cpu = -1;
    WindowTable table;

private:
    QMetaObject::Connection m_close;
};

std::string window(int display, const std::string &pkg, int resumed)
{
    return "olvex-vexa-window -i " + std::to_string(display) + " -w 800 -h 600 -n App -p " + pkg + " -f 0 -r " +
           std::to_string(resumed);
}

struct Launch
{
    const char *name;
    const char *pkg;
    bool result;
    bool exists;
    int resumed;
    bool windowRuns;
    std::vector<std::string> starts;
    std::vector<std::string> events;
    std::vector<std::string> errors;
};

const Launch kLaunches[] = {
    {"NewDisplay", "com.notes", true, false, 0, false, {window(7, "com.notes", 0)}, {}, {}},
    {"ResumedUnset", "com.notes", true, false, -1, false, {window(7, "com.notes", -1)}, {}, {}},
    {"NewDisplayOfARunningApp", "com.notes", true, true, 0, false, {window(7, "com.notes", 0)},
     {"appIsAlreadyRunning 7 App com.notes"}, {}},
    {"Failed", "com.notes", false, true, 0, false, {}, {},
     {"VexaManager: slot of handle_launch_result_event result is false, appName:App, pkgName:com.notes, "
      "result:0, display_id:7, width:800, height:600."}},
    {"NoPackage", "", true, false, 0, false, {}, {},
     {"VexaManager: slot of handle_launch_result_event result is false, appName:App, pkgName:, result:1, "
      "display_id:7, width:800, height:600."}},
    {"ResumedWithoutExists", "com.notes", true, false, 1, false, {}, {"sigAppResumed 7 com.notes"}, {}},
    {"ResumedWithItsWindow", "com.notes", true, true, 1, true, {},
     {"sigAppResumed 7 com.notes", "appIsAlreadyRunning 7 App com.notes"}, {}},
    {"ResumedWithoutItsWindow", "com.notes", true, true, 1, false, {window(7, "com.notes", 1)},
     {"sigAppResumed 7 com.notes"}, {"[VexaManager] window(com.notes) crashed unexpected! restart it now."}},
    {"ResumedOtherwise", "com.notes", true, true, 2, false, {}, {}, {}},
};

class Launches : public Windows, public testing::WithParamInterface<Launch>
{
};

TEST_P(Launches, StartAndSignal)
{
    const Launch &launch = GetParam();
    if (launch.windowRuns)
        running << QString::fromLatin1(launch.pkg);
    SyslogCapture errors(LOG_ERR);
    launched(QString::fromLatin1(launch.pkg), 7, launch.exists, launch.resumed, launch.result);
    EXPECT_EQ(starts, launch.starts);
    EXPECT_EQ(events, launch.events);
    EXPECT_EQ(errors.lines(), launch.errors);
}

INSTANTIATE_TEST_SUITE_P(WindowTable, Launches, testing::ValuesIn(kLaunches),
                         [](const testing::TestParamInfo<Launch> &info) { return std::string(info.param.name); });

TEST_F(Windows, OnTheWaylandProcessorsTheWindowRunsOnWayland)
{
    for (int family = -1; family < 14; ++family) {
        cpu = family;
        starts.clear();
        table.runApp(QStringLiteral("App"), QStringLiteral("com.notes"), 1, 800, 600, true, 0);
        const bool wayland = family == 4 || family == 5 || family == 9;
        EXPECT_EQ(starts, std::vector<std::string>{"olvex-vexa-window -i 1 -w 800 -h 600 -n App -p com.notes -f 1 -r 0" +
                                                   std::string(wayland ? " -platform wayland" : "")})
            << "processor family " << family;
    }
}

TEST_F(Windows, ClosingByIdAsksForTheDisplaysPackageAndKeepsItUntilTheContainerSaysSo)
{
    launched(QStringLiteral("com.notes"), 4);
    launched(QStringLiteral("com.notes"), 6);
    launched(QStringLiteral("com.maps"), 5);

    table.closeAppById(3);
    table.closeAppById(5);
    table.onCloseFinished(QStringLiteral("com.maps"), false);
    table.closeAppById(5);
    table.onCloseFinished(QStringLiteral("com.maps"), true);
    table.closeAppById(5);
    // A close result takes the lowest display of its package.
    table.onReceiveAndroidClosedVirtualScreen(QStringLiteral("com.notes"), QStringLiteral("com.notes"));
    table.closeAppById(4);
    table.closeAppById(6);
    table.clear();
    table.closeAppById(6);

    EXPECT_EQ(events, (std::vector<std::string>{"requestCloseApp com.maps com.maps", "requestCloseApp com.maps com.maps",
                                                "virtualScreenClosed com.notes",
                                                "requestCloseApp com.notes com.notes"}));
}

} // namespace
