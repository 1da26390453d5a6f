// The manager object made and served as the manager program does, with one
// addition for the tests: the object "/probe" on the session bus, whose
// method EmitCloseAllApps emits the signal hub's requestCloseAllApps, which
// nothing in the system emits; a test drives the manager's reaction to it.

#include "Application.h"
#include "SignalManager.h"
#include "VexaManager.h"
#include "manageradaptor.h"

#include <QDBusConnection>
#include <QObject>

#include <syslog.h>

using namespace vexa::manager;

class ManagerProbe : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "vexa.test.ManagerProbe")

public slots:
    void EmitCloseAllApps() { emit SignalManager::Instance()->requestCloseAllApps(); }
};

int main(int argc, char *argv[])
{
    // The manager's own ident: tests read its lines as the manager's.
    openlog("VEXA_olvex-vexa-manager", LOG_PID | LOG_NDELAY | LOG_NOWAIT, LOG_USER);
    Application app(argc, argv);
    Application::setQuitOnLastWindowClosed(false);

    VexaManager manager;
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &manager, &VexaManager::aboutToQuit);
    new ManagerAdaptor(&manager);
    ManagerProbe probe;

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerService(QStringLiteral("cn.olvexos.Vexa.Manager"))
        || !bus.registerObject(QStringLiteral("/cn/olvexos/Vexa/Manager"), &manager, QDBusConnection::ExportAdaptors)
        || !bus.registerObject(QStringLiteral("/probe"), &probe, QDBusConnection::ExportAllSlots))
        return 1;
    return app.exec();
}

#include "manager_probe.moc"
