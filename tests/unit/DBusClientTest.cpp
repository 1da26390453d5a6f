/*
 * Checks the process-wide DBusClient in two ways. The first test has two threads call
 * getInstance() at the same moment and expects both, and a later call, to get one object. The
 * second test points DBUS_SYSTEM_BUS_ADDRESS at a socket in an empty folder and expects each
 * container call to return its failure value well under the bus's call time-out. A global gtest
 * environment creates the QCoreApplication before any test runs. The first test depends on no
 * earlier code having called getInstance().
 */
#include "vexa/DBusClient.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

using namespace vexa::manager;

namespace {

// Qt's bus connections want an application object; it is never destroyed,
// like the client itself.
class QtApplication : public testing::Environment
{
public:
    void SetUp() override
    {
        // Static because QCoreApplication keeps references to argc and argv for its whole life;
        // argv ends with nullptr as a C argument vector does.
        static int argc = 1;
        static char name[] = "vexa-dbusclient-test";
        static char *argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
    }
};

// Initialised at namespace scope, so it is registered before main runs; gtest takes ownership and
// calls SetUp before the first test.
const testing::Environment *const gApplication = testing::AddGlobalTestEnvironment(new QtApplication);

// Must be the first test of this program: it is about the first use.
TEST(DBusClient, FirstUseFromTwoThreadsGivesOneInstance)
{
    // Both threads spin on this flag, so their getInstance() calls start as close together as the
    // scheduler allows.
    std::atomic<bool> go{false};
    vexa::manager::DBusClient *seen[2] = {nullptr, nullptr};
    auto run = [&go, &seen](int i) {
        while (!go.load())
            std::this_thread::yield();
        seen[i] = vexa::manager::DBusClient::getInstance();
    };
    std::thread first(run, 0);
    std::thread second(run, 1);
    // Set only after both threads exist, so neither reaches getInstance() before the other is
    // running.
    go = true;
    first.join();
    second.join();

    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0], seen[1]);
    // A call from the main thread after the race must still give the object both threads got.
    EXPECT_EQ(vexa::manager::DBusClient::getInstance(), seen[0]);
}

TEST(DBusClient, WithoutASystemBusEveryCallFailsQuickly)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray address = "unix:path=" + dir.filePath("no-bus-here").toUtf8();
    // The socket path lies in a fresh, empty temporary folder, so a connection attempt is refused
    // rather than waited on; the last argument 1 overwrites any address already set.
    ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", address.constData(), 1), 0);

    vexa::manager::DBusClient *client = vexa::manager::DBusClient::getInstance();
    const QString user = "tester";
    const auto start = std::chrono::steady_clock::now();

    // -1, a null QVariant and false are the failure values these calls are expected to give.
    EXPECT_EQ(client->Prepare(user, 1000), -1);
    EXPECT_EQ(client->StopContainer(user, 1000), -1);
    EXPECT_TRUE(client->GetPropOfContainer(user, 1000, "sys.vexa.boot_completed").isNull());
    EXPECT_FALSE(client->SetPropOfContainer(user, 1000, "persist.vexa.theme", "dark"));
    EXPECT_FALSE(client->SetDefaultPropOfContainer(user, 1000, "persist.vexa.theme", "dark"));

    // A call that waited for the bus's time-out would take 25 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

} // namespace
