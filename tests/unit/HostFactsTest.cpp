// The host facts the manager hands to its container, with the container's
// properties kept by the test: the battery sent once the container has
// booted and only when it changed, and the desktop's theme followed while
// the manager runs. The desktop's settings live in memory, with the
// testbed's schemas; there is no system bus, so the battery cannot be read.

#include "HostFacts.h"

#include "QtPrinters.h"
#include "SignalManager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGSettings>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace vexa::manager;

namespace {

class QtApplication : public testing::Environment
{
public:
    void SetUp() override
    {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system", 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        const char *build = std::getenv("VEXA_BUILD_DIR");
        ASSERT_NE(build, nullptr);
        setenv("GSETTINGS_SCHEMA_DIR", (std::string(build) + "/testbed/schemas").c_str(), 1);
        static int argc = 1;
        static char name[] = "vexa-host-facts-test";
        static char *argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
    }
};

const testing::Environment *const gApplication = testing::AddGlobalTestEnvironment(new QtApplication);

// A container of the test's own, and what the hub was asked to send it.
class Facts : public testing::Test
{
protected:
    Facts()
        : facts(HostFacts::Container{
              [this](const QString &name, const QString &value) { sent("default " + name + "=" + value); },
              [this](const QString &name, const QString &value) { sent("current " + name + "=" + value); },
              [this](const QString &name) { return properties.value(name); }})
    {
        SignalManager *hub = SignalManager::Instance();
        m_connections = {
            QObject::connect(hub, &SignalManager::requestSetSystemProp,
                             [this](int type, QString name, QString value) {
                                 sent(QStringLiteral("system %1 %2=%3").arg(type).arg(name, value));
                             }),
            QObject::connect(hub, &SignalManager::requestControlApp,
                             [this](int id, QString pkg, int type, int value) {
                                 sent(QStringLiteral("control %1 %2 %3 %4").arg(id).arg(pkg).arg(type).arg(value));
                             }),
        };
    }

    ~Facts() override
    {
        for (const QMetaObject::Connection &connection : m_connections)
            QObject::disconnect(connection);
    }

    void sent(const QString &what) { requests.push_back(what.toStdString()); }

    QMap<QString, QString> properties;
    std::vector<std::string> requests;
    HostFacts facts;

private:
    std::vector<QMetaObject::Connection> m_connections;
};

TEST_F(Facts, TheBatteryIsSentOnceTheContainerHasBootedAndOnlyWhenItChanged)
{
    properties[QStringLiteral("sys.vexa.boot_completed")] = QStringLiteral("0");
    facts.initPowerManager();
    facts.onUpdateBatteryState();
    EXPECT_EQ(requests, std::vector<std::string>{});

    // Unreadable, the battery counts as charging and full.
    properties[QStringLiteral("sys.vexa.boot_completed")] = QStringLiteral("1");
    facts.onUpdateBatteryState();
    facts.onUpdateBatteryState();
    EXPECT_EQ(requests, (std::vector<std::string>{"system 1 battery_charging=1", "system 1 battery_percent=100"}));
}

TEST_F(Facts, TheDesktopsThemeIsFollowedWithoutSettingThePropertyAgain)
{
    QGSettings desktop(QByteArrayLiteral("org.wiva.style"));
    desktop.set(QStringLiteral("style-name"), QStringLiteral("wiva-dark"));
    facts.initLanguageAndTheme();
    EXPECT_EQ(facts.themeFlag(), 1);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1], "default persist.vexa.theme=1");

    requests.clear();
    for (const char *style : {"wiva-light", "wiva-black", "wiva-dark-ish"}) {
        desktop.set(QStringLiteral("style-name"), QString::fromLatin1(style));
        const size_t before = requests.size();
        QElapsedTimer timer;
        timer.start();
        while (requests.size() == before && timer.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_EQ(requests, (std::vector<std::string>{"control 0 android 19 0", "control 0 android 19 1",
                                                  "control 0 android 19 0"}));
    EXPECT_EQ(facts.themeFlag(), 0);

    // Released, the theme is no longer followed.
    facts.releaseStyleSettings();
    requests.clear();
    desktop.set(QStringLiteral("style-name"), QStringLiteral("wiva-black"));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_EQ(requests, std::vector<std::string>{});
}

} // namespace
