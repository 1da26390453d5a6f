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
using Registration = Daemon::Registration;

namespace {

struct RefusalCase
{
    const char *name;
    Daemon::BusRefusal policy;
    Registration outcome;
    QDBusError error;
    QString debugText;
    std::string errorText;
    std::optional<int> leaveWith;
};

const QDBusError kNoError;
const QDBusError kClosed(QDBusError::Disconnected, QStringLiteral("Not connected to D-Bus server"));
const QDBusError kPercent(QDBusError::AccessDenied, QStringLiteral("100% %s denied"));

// The policies of the programs, by their shape: the manager leaves silently,
// the file watcher and the audio bridge say it on the debug output and
// leave, the display bridge's worker also logs it and leaves with 0, the
// sensor and GPS bridges log it and serve on.
TEST(BusRefusal, EachOutcomeComesToItsSteps)
{
    const Daemon::BusRefusal silent{1};
    const Daemon::BusRefusal debug{1, true};
    const Daemon::BusRefusal debugAndLog{0, true, "Failed to register dbus service: %s"};
    const Daemon::BusRefusal logAndServe{std::nullopt, false, "Failed to register dbus service x.y: %s"};
    const RefusalCase cases[] = {
        {"registered: nothing to do", debugAndLog, Registration::Registered, kClosed, {}, {}, std::nullopt},
        {"silent, name refused", silent, Registration::NameRefused, kClosed, {}, {}, 1},
        {"debug, name refused with the bus's reason", debug, Registration::NameRefused, kClosed,
         "Failed to register dbus service: Not connected to D-Bus server", {}, 1},
        {"debug, name owned elsewhere: no reason to give", debug, Registration::NameRefused, kNoError,
         "Failed to register dbus service: ", {}, 1},
        {"debug and log, leaving with 0", debugAndLog, Registration::NameRefused, kClosed,
         "Failed to register dbus service: Not connected to D-Bus server",
         "Failed to register dbus service: Not connected to D-Bus server", 0},
        {"log, name owned elsewhere", logAndServe, Registration::NameRefused, kNoError, {},
         "Failed to register dbus service x.y: the name has another owner", std::nullopt},
        {"log, object path taken", logAndServe, Registration::ObjectRefused, kNoError, {},
         "Failed to register dbus service x.y: the object path is taken", std::nullopt},
        {"log, a reason is text, never a format", logAndServe, Registration::NameRefused, kPercent, {},
         "Failed to register dbus service x.y: 100% %s denied", std::nullopt},
    };
    for (const RefusalCase &c : cases) {
        const Daemon::RefusalSteps steps = Daemon::refusalSteps(c.policy, c.outcome, c.error);
        EXPECT_EQ(steps.debugText, c.debugText) << c.name;
        EXPECT_EQ(steps.errorText, c.errorText) << c.name;
        EXPECT_EQ(steps.leaveWith, c.leaveWith) << c.name;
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
    const Daemon::BusRefusal serveOn{std::nullopt, false, "refused: %s"};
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
