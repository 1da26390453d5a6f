#include "VexaManager.h"

#include "SignalManager.h"
#include "Utils.h"
#include "vexa/DBusClient.h"
#include "vexa/VexaConnectionWorker.h"
#include "vexa/VexaLoop.h"
#include "vexa/VexaMessageParser.h"
#include "vexa/VexaSocketConnector.h"

#include <QDBusAbstractInterface>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QSessionManager>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <exception>
#include <syslog.h>
#include <unistd.h>

namespace {

const char kContainerService[] = "cn.olvexos.Vexa";
const char kContainerPath[] = "/cn/olvexos/Vexa";
const char kContainerInterface[] = "cn.olvexos.Vexa";

const char kSessionService[] = "org.gnome.SessionManager";
const char kSessionPath[] = "/org/gnome/SessionManager";
const char kSessionInterface[] = "org.gnome.SessionManager";

// A plain proxy: unlike QDBusInterface it does not introspect the service
// when it is made, so it works whether or not the session manager already
// runs, and calls reach it once it does.
class SessionManagerInterface : public QDBusAbstractInterface
{
public:
    explicit SessionManagerInterface(QObject *parent)
        : QDBusAbstractInterface(QLatin1String(kSessionService), QLatin1String(kSessionPath), kSessionInterface,
                                 QDBusConnection::sessionBus(), parent)
    {
    }
};

} // namespace

VexaManager::VexaManager()
{
    registerAndroidMetaTypes();

    m_sessionManager = new SessionManagerInterface(this);

    // Direct: the session manager waits for our answer inside this call.
    connect(qGuiApp, &QGuiApplication::commitDataRequest, this, &VexaManager::commitData, Qt::DirectConnection);

    m_loop = vexa::VexaLoop::initLoop(1);
    vexa::DBusClient::getInstance()->Prepare(Utils::getUserName(), static_cast<int>(::getuid()));

    initAndroidConfigFile();
    initRuntimeSocket();
    initBackendThread();
    initCameraServiceThread();
    initNetworkProxy();
    initConnections();
    // The socket has listened since initRuntimeSocket; its thread starts
    // only now that every reaction is connected, so an event the container
    // sends at once waits in the socket instead of being emitted to no one.
    m_loop->startLoop();

    initDisplayInformation();
    initNetworkSettings();
    setAppropriateQemuDensity();
    initPowerManager();
    initLanguageAndTheme();
    initHostPlatformProp();
    initAndroidDataPath();
}

VexaManager::~VexaManager()
{
    // The loop is shared with the connector; stop its thread here, on the
    // main thread, before the connector and the reactions it reaches go.
    std::shared_ptr<vexa::VexaLoop> loop = m_loop;
    freeResource();
    if (loop)
        loop->stopLoop();
    m_connector.reset();
}

void VexaManager::initRuntimeSocket()
{
    const QString containerDir = Utils::containerPath();
    if (!QDir(containerDir).exists()) {
        syslog(LOG_ERR, "VexaManager::initRuntimeSocket: %s is not exists.", containerDir.toUtf8().constData());
        m_loop.reset();
        uninhibit();
        endProcess(0);
    }

    const std::string path = QFile::encodeName(containerDir + QStringLiteral("/sockets/vexa_desktop")).toStdString();
    ::unlink(path.c_str());

    try {
        auto worker = std::make_shared<vexa::VexaConnectionWorker>(
            m_loop, [](const std::shared_ptr<vexa::VexaMessageReceiver> &) {
                return std::make_shared<vexa::VexaMessageParser>();
            });
        m_connector = std::make_shared<vexa::VexaSocketConnector>(path, m_loop, worker);
    } catch (const std::exception &e) {
        // Without its event socket the manager never hears from the
        // container; say so where whoever started us looks.
        syslog(LOG_ERR, "VexaManager::initRuntimeSocket: can't listen on %s (%s).", path.c_str(), e.what());
        std::fprintf(stderr, "olvex-vexa-manager: can't listen on %s: %s\n", path.c_str(), e.what());
        m_loop.reset();
        uninhibit();
        endProcess(1);
    }
}

void VexaManager::initBackendThread()
{
    // The backend thread comes with its subsystem.
}

void VexaManager::initCameraServiceThread()
{
    // The camera thread comes with its subsystem.
}

void VexaManager::initConnections()
{
    SignalManager *hub = SignalManager::Instance();

    connect(hub, &SignalManager::containerEnvBooted, this, &VexaManager::onContainerEnvBooted);
    connect(hub, &SignalManager::requestCloseAllApps, this, &VexaManager::onCloseAllAppsRequested);

    QDBusConnection::systemBus().connect(QLatin1String(kContainerService), QLatin1String(kContainerPath),
                                         QLatin1String(kContainerInterface), QStringLiteral("Stopped"), this,
                                         SLOT(onStopApplication(QString)));
    QDBusConnection::sessionBus().connect(QLatin1String(kSessionService), QLatin1String(kSessionPath),
                                          QLatin1String(kSessionInterface), QStringLiteral("StartLogout"), this,
                                          SLOT(onStartLogout()));
}

void VexaManager::onContainerEnvBooted(bool status, QString errInfo)
{
    if (!status) {
        syslog(LOG_INFO, "[VexaManager] Container Env boot failed! (error msg: '%s')", errInfo.toUtf8().constData());
        return;
    }
    syslog(LOG_INFO, "[VexaManager] Container Env boot successfully");
    onUpdateBatteryState();
}

void VexaManager::onStopApplication(QString container)
{
    if (container != Utils::containerName())
        return;
    uninhibit();
    syslog(LOG_DEBUG, "[VexaManager] onStopApplication...");
    endProcess(0);
}

void VexaManager::onStartLogout()
{
    syslog(LOG_DEBUG, "VexaManager: session manager allowsInteraction, ready to logout.");
    freeResource();

    if (isVexaPrefRunning()) {
        QDBusMessage quilt = QDBusMessage::createMethodCall(
            QStringLiteral("cn.olvexos.Vexa.Pref"), QStringLiteral("/cn/olvexos/Vexa/Pref"),
            QStringLiteral("cn.olvexos.Vexa.Pref"), QStringLiteral("quilt"));
        QDBusConnection::systemBus().call(quilt);
    }

    // The bus's default time-out bounds the wait: the main thread also
    // serves our D-Bus clients and must not hang on a silent daemon.
    QDBusMessage stop = QDBusMessage::createMethodCall(QLatin1String(kContainerService), QLatin1String(kContainerPath),
                                                       QLatin1String(kContainerInterface),
                                                       QStringLiteral("StopContainer"));
    stop << Utils::getUserName() << Utils::getUid().toInt();
    QDBusConnection::systemBus().call(stop);
}

void VexaManager::commitData(QSessionManager &manager)
{
    if (!manager.allowsInteraction())
        return;
    onStartLogout();
    syslog(LOG_DEBUG, "[VexaManager] commitData...");
    manager.release();
    endProcess(0);
}

void VexaManager::quit()
{
    uninhibit();
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
}

void VexaManager::onCloseAllAppsRequested()
{
    uninhibit();
    QCoreApplication::exit(0);
}

void VexaManager::freeResource()
{
    if (m_sessionManager) {
        uninhibit();
        delete m_sessionManager;
        m_sessionManager = nullptr;
    }

    pictureList.clear();
    videoList.clear();
    audioList.clear();
    documentList.clear();
    filesTotalNum = 0;
    filesReceivedNum = 0;
    m_windowMap.clear();
    m_appMultipliers.clear();

    if (m_backendThread) {
        m_backendThread->quit();
        m_backendThread->wait();
        m_backendThread->deleteLater();
        m_backendThread = nullptr;
    }

    m_loop.reset();
}

void VexaManager::uninhibit()
{
    if (m_sessionManager)
        m_sessionManager->call(QStringLiteral("Uninhibit"), m_inhibitCookie);
}

void VexaManager::endProcess(int code)
{
    std::fflush(nullptr);
    ::closelog();
    ::_exit(code);
}

bool isVexaPrefRunning()
{
    QProcess ps;
    ps.start(QStringLiteral("ps"), {QStringLiteral("-e"), QStringLiteral("-o"), QStringLiteral("comm")});
    ps.waitForFinished(30000);
    QByteArray out = ps.readAllStandardOutput();
    const int nul = out.indexOf('\0');
    if (nul >= 0)
        out.truncate(nul);
    const QStringList lines = QString::fromLocal8Bit(out).split(QLatin1Char('\n'));
    return lines.contains(QStringLiteral("olvex-vexa-pref"));
}
