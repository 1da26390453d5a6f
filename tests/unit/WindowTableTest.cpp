// The window front ends of the container's displays: what each launch result
// starts and signals, the front end's argument list, the display map that
// closing by id and the close results use, and what a container cannot make
// the manager start: a second window for a display, more than 32 at once, a
// window given names it would read as options.

#include "WindowTable.h"

#include "DetachedProcess.h"
#include "QtPrinters.h"
#include "SignalManager.h"
#include "SyslogCapture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

using namespace vexa::manager;

namespace {

// A desktop of the test's own: the windows it was asked to start and the
// signals the table sent, one readable line each.
class Windows : public testing::Test
{
protected:
    Windows()
        : table(WindowTable::Host{[this](const QString &exec, const QStringList &args, vexa::UniqueFd *pidfd) {
                                      starts.push_back((QStringList{exec} + args).join(QLatin1Char(' ')).toStdString());
                                      return !realProcesses || startStandIn(args.at(1).toInt(), pidfd);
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

    ~Windows() override
    {
        QObject::disconnect(m_close);
        for (const auto &process : m_processes)
            ::syscall(SYS_pidfd_send_signal, process.second.get(), SIGKILL, nullptr, 0);
    }

    // With realProcesses, each window is a process that waits: a window's
    // end is that process's.
    bool startStandIn(int display, vexa::UniqueFd *pidfd)
    {
        if (!startDetachedProcess(QStringLiteral("sleep"), {QStringLiteral("600")}, pidfd) || !pidfd->valid())
            return false;
        m_processes[display] = vexa::UniqueFd(::fcntl(pidfd->get(), F_DUPFD_CLOEXEC, 0));
        return true;
    }

    // Ends the window of a display and waits until it has ended.
    void endWindow(int display)
    {
        const vexa::UniqueFd &process = m_processes.at(display);
        ASSERT_EQ(::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0), 0);
        pollfd ended{process.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&ended, 1, 5000), 1);
        m_processes.erase(display);
    }

    void launched(const QString &pkg, int display, bool exists = false, int resumed = 0, bool result = true)
    {
        table.onSendLaunchInfo(QStringLiteral("App"), pkg, result, display, 800, 600, 160, false, exists, resumed);
    }

    std::vector<std::string> starts;
    std::vector<std::string> events;
    QStringList running;
    int cpu = -1;
    bool realProcesses = false;
    WindowTable table;

private:
    QMetaObject::Connection m_close;
    std::map<int, vexa::UniqueFd> m_processes;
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

std::string refusedFull(const std::string &pkg)
{
    return "VexaManager::runApp: refused '" + pkg + "': 32 windows run already.";
}

std::string refusedTaken(const std::string &pkg, int display)
{
    return "VexaManager::runApp: refused '" + pkg + "': display " + std::to_string(display) + " has a window already.";
}

TEST_F(Windows, OneWindowPerDisplayAndAtMost32AtOnce)
{
    realProcesses = true;
    SyslogCapture errors(LOG_ERR);
    // As a container that did not keep to the rules sent them: 40 launch
    // results for new displays, then 10 for one of them.
    for (int display = 0; display < 40; ++display)
        launched(QStringLiteral("com.notes"), display);
    for (int i = 0; i < 10; ++i)
        launched(QStringLiteral("com.notes"), 0);
    ASSERT_EQ(starts.size(), 32u);
    EXPECT_EQ(starts.back(), window(31, "com.notes", 0));

    // An ended window frees its display and its place.
    endWindow(5);
    launched(QStringLiteral("com.maps"), 0);
    launched(QStringLiteral("com.maps"), 40);
    launched(QStringLiteral("com.maps"), 41);
    ASSERT_EQ(starts.size(), 33u);
    EXPECT_EQ(starts.back(), window(40, "com.maps", 0));
    // A window that died is started again when its application comes back.
    endWindow(7);
    launched(QStringLiteral("com.notes"), 7, true, 1);
    ASSERT_EQ(starts.size(), 34u);
    EXPECT_EQ(starts.back(), window(7, "com.notes", 1));

    // One line for each kind of refusal at first; the throttle counts the
    // others into the next line of their kind.
    EXPECT_EQ(errors.lines(), (std::vector<std::string>{refusedFull("com.notes"), refusedTaken("com.notes", 0),
                                                        "[VexaManager] window(com.notes) crashed unexpected! restart "
                                                        "it now."}));
}

TEST_F(Windows, NamesTheWindowWouldReadAsOptionsOrPathsStartNone)
{
    const std::vector<std::pair<QString, QString>> refused = {
        {QStringLiteral("App"), QStringLiteral("-platform")},
        {QStringLiteral("App"), QStringLiteral("../../tmp/x")},
        {QStringLiteral("App"), QStringLiteral("com/evil")},
        {QStringLiteral("App"), QStringLiteral("com example")},
        {QStringLiteral("App"), QStringLiteral("com..evil")},
        {QStringLiteral("App"), QStringLiteral("com.例子")},
        {QStringLiteral("-n"), QStringLiteral("com.notes")},
        {QStringLiteral("--help"), QStringLiteral("com.maps")},
    };
    SyslogCapture errors(LOG_ERR);
    for (const auto &names : refused)
        table.runApp(names.first, names.second, 3, 800, 600, false, 0);
    EXPECT_EQ(starts, std::vector<std::string>{});
    // The first refusal of each kind; the others in the same second are
    // counted into the next line of their kind.
    EXPECT_EQ(errors.lines(),
              (std::vector<std::string>{"VexaManager::runApp: refused '-platform': not a package name.",
                                        "VexaManager::runApp: refused 'com.notes': its application name begins with '-'."}));
    // A name of only letters does not take the display either.
    table.runApp(QStringLiteral("My-App"), QStringLiteral("com.notes_2.A1"), 3, 800, 600, false, 0);
    EXPECT_EQ(starts, std::vector<std::string>{"olvex-vexa-window -i 3 -w 800 -h 600 -n My-App -p com.notes_2.A1 -f 0 -r 0"});
}

TEST_F(Windows, ThePackageNameLogsAsRefusedAtMost64Characters)
{
    SyslogCapture errors(LOG_ERR);
    table.runApp(QStringLiteral("App"), QString(100, QLatin1Char('/')), 3, 800, 600, false, 0);
    EXPECT_EQ(errors.lines(), std::vector<std::string>{"VexaManager::runApp: refused '" + std::string(64, '/') +
                                                       "': not a package name."});
}

TEST_F(Windows, DisplaysNeverClosedAreForgottenPastTheBoundOnceTheirWindowEnded)
{
    // Windows the table cannot follow count as ended.
    SyslogCapture errors(LOG_ERR);
    for (int display = 0; display <= WindowTable::kMaxDisplays; ++display)
        launched(QStringLiteral("com.notes"), display);
    EXPECT_EQ(errors.lines(), std::vector<std::string>{"VexaManager::runApp: forgot 256 displays whose window ended "
                                                       "and that were never closed."});
    table.closeAppById(0);
    table.closeAppById(WindowTable::kMaxDisplays);
    EXPECT_EQ(events, std::vector<std::string>{"requestCloseApp com.notes com.notes"});
}

} // namespace
