// What every program does alike around its start-up: what a refused bus
// registration comes to, a registration against a real bus, the way out, and
// which container's stop ends a program.
#include "ContainerStopWatcher.h"
#include "Daemon.h"
#include "QtPrinters.h"
#include "SyslogCapture.h"
#include "UserIdentity.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QObject>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using vexa::Daemon;
using vexa::Ending;
using vexa::Exit;
using vexa::Program;
using Registration = Daemon::Registration;

namespace {

// Each program's exit status for each way it ends, as its start-up gives it.
// None: the program does not end that way (it goes on, or never meets it).
TEST(ExitStatus, EachProgramLeavesWithTheStatusItsStartUpGives)
{
    const struct
    {
        const char *name;
        Program program;
        Exit exit;
        std::optional<int> status;
    } cases[] = {
        {"manager: no login shell, or no X display", Program::Manager, Ending::UnusableSession, 1},
        {"manager: no session bus", Program::Manager, Ending::NoSessionBus, 1},
        {"manager: another manager runs", Program::Manager, Ending::AnotherInstance, 1},
        {"manager: its name or object refused", Program::Manager, Ending::BusRefused, 1},
        {"manager: the event socket cannot be published", Program::Manager, Ending::NoEventSocket, 1},
        {"manager: no container folder at start", Program::Manager, Ending::NoContainerFolder, 0},
        {"manager: its container stopped", Program::Manager, Ending::ContainerStopped, 0},
        {"manager: the session committed", Program::Manager, Ending::SessionCommitted, 0},
        {"manager: quit leaves the loop with 0", Program::Manager, Exit::loopLeft(0), 0},
        {"manager: the loop's code is passed on", Program::Manager, Exit::loopLeft(3), 3},
        {"manager: a lock that cannot be taken goes on", Program::Manager, Ending::NoLock, std::nullopt},
        {"display bridge: no user name", Program::Appstream, Ending::UnknownUser, 1},
        {"display bridge: the lock is held", Program::Appstream, Ending::AnotherInstance, 255},
        {"display bridge: the lock file cannot be opened", Program::Appstream, Ending::NoLock, 255},
        {"display bridge: its name refused", Program::Appstream, Ending::BusRefused, 0},
        {"display bridge: the loop's code is not used", Program::Appstream, Exit::loopLeft(3), 0},
        {"display bridge: stop", Program::Appstream, Ending::StopRequested, 0},
        {"display bridge: its container stopped", Program::Appstream, Ending::ContainerStopped, 0},
        {"display bridge: a signal ends the supervisor", Program::Appstream, Ending::Signalled, 0},
        {"display bridge: the worker exited with 0 or was killed", Program::Appstream, Ending::WorkerEnded, 0},
        {"display bridge: the worker was interrupted", Program::Appstream, Ending::WorkerInterrupted, 1},
        {"file watcher: no lock folder", Program::FileWatcher, Ending::NoLock, 0},
        {"file watcher: another watcher runs", Program::FileWatcher, Ending::AnotherInstance, 0},
        {"file watcher: its name refused", Program::FileWatcher, Ending::BusRefused, 1},
        {"file watcher: the loop's code is passed on", Program::FileWatcher, Exit::loopLeft(0), 0},
        {"file watcher: no user name goes on", Program::FileWatcher, Ending::UnknownUser, std::nullopt},
        {"audio: the lock is held", Program::Audio, Ending::AnotherInstance, 255},
        {"audio: the lock file cannot be opened", Program::Audio, Ending::NoLock, 255},
        {"audio: its name refused", Program::Audio, Ending::BusRefused, 1},
        {"audio: its container stopped", Program::Audio, Ending::ContainerStopped, 0},
        {"audio: stop leaves the loop", Program::Audio, Exit::loopLeft(0), 0},
        {"sensor: the lock is held", Program::Sensor, Ending::AnotherInstance, 255},
        {"sensor: stop", Program::Sensor, Ending::StopRequested, 0},
        {"sensor: a refused name serves on", Program::Sensor, Ending::BusRefused, std::nullopt},
        {"GPS: the lock file cannot be opened", Program::Gps, Ending::NoLock, 255},
        {"GPS: its container stopped", Program::Gps, Ending::ContainerStopped, 0},
        {"GPS: a refused name serves on", Program::Gps, Ending::BusRefused, std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vexa::exitStatus(c.program, c.exit), c.status) << c.name;
}

// The one way out: what run() returns and what a handler names from inside
// come to the program's status; the programs whose threads may still block
// leave at once, the others return it from main.
TEST(DaemonMain, LeavesWithTheStatusOfRunOrOfAnEndFromInside)
{
    int argc = 0;
    char *argv[] = {nullptr};
    EXPECT_EXIT(Daemon::main(Program::Audio, argc, argv, [](int &, char **) -> Exit { return Ending::AnotherInstance; }),
                testing::ExitedWithCode(255), "");
    EXPECT_EXIT(Daemon::main(Program::Sensor, argc, argv,
                             [](int &, char **) -> Exit { Daemon::end(Ending::StopRequested); }),
                testing::ExitedWithCode(0), "");
    EXPECT_EXIT(Daemon::main(Program::Appstream, argc, argv, [](int &, char **) { return Exit::loopLeft(7); }),
                testing::ExitedWithCode(0), "");
    EXPECT_EQ(Daemon::main(Program::Manager, argc, argv, [](int &, char **) { return Exit::loopLeft(3); }), 3);
    EXPECT_EQ(Daemon::main(Program::FileWatcher, argc, argv, [](int &, char **) -> Exit { return Ending::NoLock; }), 0);
}

struct RefusalCase
{
    const char *name;
    Daemon::BusRefusal policy;
    Registration outcome;
    QDBusError error;
    QString debugText;
    std::string errorText;
};

const QDBusError kNoError;
const QDBusError kClosed(QDBusError::Disconnected, QStringLiteral("Not connected to D-Bus server"));
const QDBusError kPercent(QDBusError::AccessDenied, QStringLiteral("100% %s denied"));

// The policies of the programs, by their shape: the manager says nothing,
// the file watcher and the audio bridge say it on the debug output, the
// display bridge's worker also logs it, the sensor and GPS bridges log it.
TEST(BusRefusal, EachOutcomeComesToItsSteps)
{
    const Daemon::BusRefusal silent{};
    const Daemon::BusRefusal debug{true};
    const Daemon::BusRefusal debugAndLog{true, "Failed to register dbus service: %s"};
    const Daemon::BusRefusal log{false, "Failed to register dbus service x.y: %s"};
    const RefusalCase cases[] = {
        {"registered: nothing to do", debugAndLog, Registration::Registered, kClosed, {}, {}},
        {"silent, name refused", silent, Registration::NameRefused, kClosed, {}, {}},
        {"debug, name refused with the bus's reason", debug, Registration::NameRefused, kClosed,
         "Failed to register dbus service: Not connected to D-Bus server", {}},
        {"debug, name owned elsewhere: no reason to give", debug, Registration::NameRefused, kNoError,
         "Failed to register dbus service: ", {}},
        {"debug and log", debugAndLog, Registration::NameRefused, kClosed,
         "Failed to register dbus service: Not connected to D-Bus server",
         "Failed to register dbus service: Not connected to D-Bus server"},
        {"log, name owned elsewhere", log, Registration::NameRefused, kNoError, {},
         "Failed to register dbus service x.y: the name has another owner"},
        {"log, object path taken", log, Registration::ObjectRefused, kNoError, {},
         "Failed to register dbus service x.y: the object path is taken"},
        {"log, a reason is text, never a format", log, Registration::NameRefused, kPercent, {},
         "Failed to register dbus service x.y: 100% %s denied"},
    };
    for (const RefusalCase &c : cases) {
        const Daemon::RefusalSteps steps = Daemon::refusalSteps(c.policy, c.outcome, c.error);
        EXPECT_EQ(steps.debugText, c.debugText) << c.name;
        EXPECT_EQ(steps.errorText, c.errorText) << c.name;
    }
}

// Registrations on a private session bus of the test's own: Qt keeps its
// session connection once made, so the bus is up for the whole suite.
class Publish : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        s_bus = fork();
        ASSERT_GE(s_bus, 0);
        if (s_bus == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address", nullptr);
            _exit(127);
        }
        close(out[1]);
        std::string address;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n')
            address += c;
        close(out[0]);
        ASSERT_FALSE(address.empty()) << "dbus-daemon gave no address";
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        static int argc = 0;
        s_app = new QCoreApplication(argc, nullptr);
    }

    static void TearDownTestSuite()
    {
        if (s_bus > 0) {
            kill(s_bus, SIGTERM);
            waitpid(s_bus, nullptr, 0);
        }
    }

    static pid_t s_bus;
    static QCoreApplication *s_app;
};
pid_t Publish::s_bus = -1;
QCoreApplication *Publish::s_app = nullptr;

TEST_F(Publish, TakesAFreeNameAndServesOnWithoutATakenOne)
{
    QObject object;
    const Daemon::BusRefusal serveOn{false, "refused: %s"};
    const QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected());

    {
        SyslogCapture errors(LOG_ERR);
        EXPECT_TRUE(Daemon::publish(&object, {QStringLiteral("vexa.test.Free"), QStringLiteral("/free")}, serveOn));
        EXPECT_TRUE(errors.lines().empty());
    }
    EXPECT_EQ(bus.interface()->serviceOwner(QStringLiteral("vexa.test.Free")).value(), bus.baseService());
    EXPECT_EQ(bus.objectRegisteredAt(QStringLiteral("/free")), &object);

    // Another connection holds the name: the bus refuses without an error.
    QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("other"));
    ASSERT_TRUE(other.registerService(QStringLiteral("vexa.test.Taken")));
    QObject second;
    {
        SyslogCapture errors(LOG_ERR);
        EXPECT_FALSE(Daemon::publish(&second, {QStringLiteral("vexa.test.Taken"), QStringLiteral("/taken")}, serveOn));
        EXPECT_EQ(errors.lines(), std::vector<std::string>{"refused: the name has another owner"});
    }
    EXPECT_EQ(bus.objectRegisteredAt(QStringLiteral("/taken")), nullptr);

    // A path this connection serves already: the name is ours, the object not.
    {
        SyslogCapture errors(LOG_ERR);
        EXPECT_FALSE(Daemon::publish(&second, {QStringLiteral("vexa.test.Second"), QStringLiteral("/free")}, serveOn));
        EXPECT_EQ(errors.lines(), std::vector<std::string>{"refused: the object path is taken"});
    }
    EXPECT_EQ(bus.objectRegisteredAt(QStringLiteral("/free")), &object);
    QDBusConnection::disconnectFromBus(QStringLiteral("other"));
}

void announce()
{
    fputs("first hook\n", stderr);
}

void announceAgain()
{
    fputs("second hook\n", stderr);
}

// The hooks run in order and what the streams still buffer reaches its
// reader before the process leaves with the status given.
TEST(EndProcess, RunsTheHooksAndFlushesBeforeItLeaves)
{
    EXPECT_EXIT(
        {
            static char buffer[4096];
            setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
            Daemon::atEndProcess(announce);
            Daemon::atEndProcess(announceAgain);
            fputs("buffered line\n", stderr);
            Daemon::endProcess(7);
        },
        testing::ExitedWithCode(7), "^buffered line\nfirst hook\nsecond hook\n$");
}

// A thread blocked writing to a full pipe on standard error holds the
// stream's lock for as long as nobody reads: the way out leaves all the same,
// and still flushes the stream that is free.
TEST(EndProcess, LeavesWhileAThreadIsBlockedOnStandardError)
{
    int err[2];
    int out[2];
    ASSERT_EQ(pipe(err), 0);
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(err[1], STDERR_FILENO);
        dup2(out[1], STDOUT_FILENO);
        static char buffer[4096];
        setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
        fputs("buffered line\n", stdout);
        std::thread([] {
            static char flood[1 << 20];
            fwrite(flood, 1, sizeof flood, stderr);
        }).detach();
        // The pipe is full and nobody reads it: the writer blocks holding
        // the stream.
        const int capacity = fcntl(err[0], F_GETPIPE_SZ);
        int queued = 0;
        for (int i = 0; i < 5000 && queued < capacity; ++i) {
            usleep(1000);
            ioctl(err[0], FIONREAD, &queued);
        }
        Daemon::endProcess(queued == capacity ? 3 : 4);
    }
    close(err[1]);
    close(out[1]);
    int status = 0;
    pid_t ended = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < limit)
        usleep(10000);
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "the way out hung on the blocked stream";
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "status " << status;
    }
    std::string printed;
    char c;
    while (read(out[0], &c, 1) == 1)
        printed += c;
    EXPECT_EQ(printed, "buffered line\n");
    close(err[0]);
    close(out[0]);
}

// A program that cannot follow its container's stop says so, whoever asked.
TEST(ContainerStopWatcher, SaysItWhenTheSystemBusRefusesTheMatch)
{
    EXPECT_EXIT(
        {
            setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
            int argc = 0;
            QCoreApplication app(argc, nullptr);
            QObject receiver;
            SyslogCapture errors(LOG_ERR);
            vexa::ContainerStopWatcher::connect(&receiver, SLOT(deleteLater()));
            for (const std::string &line : errors.lines())
                fprintf(stderr, "[%s]\n", line.c_str());
            fflush(stderr);
            _exit(0);
        },
        testing::ExitedWithCode(0),
        "\\[Failed to follow the signal Stopped of cn\\.olvexos\\.Vexa on the system bus: [^]]+\\. The program will "
        "not end with its container\\.\\]");
}

TEST(ContainerStopWatcher, EndsAProgramOnlyForItsOwnContainer)
{
    const QString uid = vexa::UserIdentity::getUid();
    const QString user = vexa::UserIdentity::getUserName();
    const struct
    {
        const char *name;
        QString container;
        bool own;
    } cases[] = {
        {"its own", vexa::UserIdentity::containerName(uid, user), true},
        {"another uid's", vexa::UserIdentity::containerName(uid + QStringLiteral("1"), user), false},
        {"another user's", vexa::UserIdentity::containerName(uid, user + QStringLiteral("x")), false},
        {"the legacy name", QStringLiteral("zembrik-%1-%2").arg(uid, user), false},
        {"empty", QString(), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vexa::ContainerStopWatcher::isOwnContainer(c.container), c.own) << c.name;
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    // A death test runs in a fresh copy of the program: Qt's bus thread does
    // not survive a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
