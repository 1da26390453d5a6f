#include "Application.h"
#include "Daemon.h"
#include "EnvironmentFile.h"
#include "InstanceLock.h"
#include "SysLog.h"
#include "Utils.h"
#include "VexaManager.h"
#include "manageradaptor.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>

#include <cstdio>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <xcb/xcb.h>

using namespace vexa::manager;

namespace {

const char kServiceName[] = "cn.olvexos.Vexa.Manager";
const char kObjectPath[] = "/cn/olvexos/Vexa/Manager";

void set_and_save_env()
{
    const auto exists = [](const char *path) {
        struct stat status;
        return ::stat(path, &status) == 0;
    };
    EnvironmentFile::setAndSave(EnvironmentFile::handOverPath(),
                                EnvironmentFile::handOverVariables(EnvironmentFile::currentGpuFacts(), exists));
}

// Android windows are X clients, also under a Wayland session.
bool xcb_is_connected()
{
    QByteArray display = qgetenv("DISPLAY");
    if (display.isEmpty())
        display = ":0";
    xcb_connection_t *connection = xcb_connect(display.constData(), nullptr);
    const bool connected = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    if (!connected)
        vexa::SysLog::log(LOG_DEBUG, "XcbConnection: Could not connect to display %s", display.constData());
    return connected;
}

vexa::Exit run(int &argc, char *argv[])
{
    vexa::SysLog::open("VEXA_olvex-vexa-manager");

    set_and_save_env();

    const QString shell = Utils::getShellProgram();
    if (shell.isEmpty() || shell == QLatin1String("/bin/false") || shell == QLatin1String("/usr/sbin/nologin")) {
        vexa::SysLog::log(LOG_DEBUG, "main: pwShell is empty.");
        return vexa::Ending::UnusableSession;
    }

    if (!xcb_is_connected())
        return vexa::Ending::UnusableSession;

    Application app(argc, argv);
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    // The manager answers the session's commit request itself.
    Application::setFallbackSessionManagementEnabled(false);
    QT_WARNING_POP
    Application::setQuitOnLastWindowClosed(false);

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fputs("Cannot connect to the D-Bus session bus.\nTo start it, run:\n\teval `dbus-launch --auto-syntax`\n",
                   stderr);
        return vexa::Ending::NoSessionBus;
    }

    // The bus name is taken last, but constructing the manager takes the
    // container's sockets over: a running manager would lose them to us.
    // The user's lock decides between two managers started at the same
    // moment, before either touches a socket; the bus name covers one that
    // runs without it.
    // Only another manager's hold on the lock says that one runs; a lock
    // that cannot be taken for any other reason leaves the bus name to
    // decide.
    const vexa::InstanceLock::Settings lockSettings = vexa::InstanceLock::userLock("olvex-vexa-manager");
    vexa::InstanceLock lock;
    const vexa::InstanceLock::Outcome locked = lock.acquire(lockSettings);
    if (locked != vexa::InstanceLock::Outcome::Taken && locked != vexa::InstanceLock::Outcome::Held)
        vexa::SysLog::log(LOG_ERR, "main: Failed to take the lock %s: %s.",
                          vexa::InstanceLock::path(lockSettings).constData(), std::strerror(lock.error()));
    if (locked == vexa::InstanceLock::Outcome::Held || bus.interface()->isServiceRegistered(QLatin1String(kServiceName))) {
        vexa::SysLog::log(LOG_ERR, "main: %s already has an owner, another manager runs.", kServiceName);
        return vexa::Ending::AnotherInstance;
    }

    if (QFile::exists(QLatin1String(EnvironmentFile::kGlobalEnvPath)))
        EnvironmentFile::importGlobalEnvironment(QLatin1String(EnvironmentFile::kGlobalEnvPath));

    VexaManager manager;
    if (const std::optional<vexa::Ending> failed = manager.startFailure())
        return *failed;
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &manager, &VexaManager::aboutToQuit);
    new ManagerAdaptor(&manager);

    // A refusal ends the manager and says nothing.
    if (!vexa::Daemon::publish(&manager, {QLatin1String(kServiceName), QLatin1String(kObjectPath)}, {}))
        return vexa::Ending::BusRefused;

    return vexa::Exit::loopLeft(app.exec());
}

} // namespace

VEXA_DEFINE_MAIN(vexa::Program::Manager, run)
