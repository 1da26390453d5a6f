// The manager object's construction, threads and wiring, and the ways it
// ends and releases what it holds. The rest of the class lives in the
// VexaManager*.cpp files next to this one, one file per role; its parts
// (HostFacts, MediaLibrary, WindowTable, BackendThread, DelayedReplies)
// in files of their own.

#include "VexaManager.h"

#include "BackendThread.h"
#include "BackendWorker.h"
#include "CameraService.h"
#include "ContainerStopWatcher.h"
#include "Daemon.h"
#include "NetworkProxy.h"
#include "PlainInterface.h"
#include "SignalManager.h"
#include "SysLog.h"
#include "Utils.h"
#include "display/DisplaySizeManager.h"
#include "display/DisplayTypeManager.h"
#include "display/InputmethodSender.h"
#include "vexa/DBusClient.h"
#include "vexa/VexaConnectionWorker.h"
#include "vexa/VexaLoop.h"
#include "vexa/VexaMessageParser.h"
#include "vexa/VexaSocketConnector.h"
#include "vexa/network/NetworkSettings.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QGSettings>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QSessionManager>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <exception>
#include <utility>
#include <unistd.h>

namespace vexa::manager {

namespace {

const char kSessionService[] = "org.gnome.SessionManager";
const char kSessionPath[] = "/org/gnome/SessionManager";
const char kSessionInterface[] = "org.gnome.SessionManager";

// How long the manager's end waits for the camera thread: longer than one
// client can hold it (its request's receive time-out), short enough that a
// device open that never returns cannot hold the end for ever.
const unsigned long kCameraStopTimeoutMs = 5000;

} // namespace

VexaManager::VexaManager()
    : m_windows(WindowTable::Host{[this](const QString &exec, const QStringList &args, vexa::UniqueFd *pidfd) {
                                      return startProcess(exec, args, pidfd);
                                  },
                                  [](const QString &pkgName) { return Utils::checkWindowRunningByName(pkgName); },
                                  [] { return static_cast<int>(DisplayTypeManager::getCpuType()); }})
{
    registerAndroidMetaTypes();

    m_sessionManager = new PlainInterface(QLatin1String(kSessionService), QLatin1String(kSessionPath),
                                          kSessionInterface, QDBusConnection::sessionBus(), this);

    // Direct: the session manager waits for our answer inside this call.
    connect(qGuiApp, &QGuiApplication::commitDataRequest, this, &VexaManager::commitData, Qt::DirectConnection);

    m_loop = vexa::manager::VexaLoop::initLoop(1);
    vexa::manager::DBusClient::getInstance()->Prepare(Utils::getUserName(), static_cast<int>(::getuid()));

    m_hostFacts.initAndroidConfigFile();
    if (!initRuntimeSocket())
        return;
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
    m_hostFacts.setAppropriateQemuDensity();
    if (QScreen *screen = QGuiApplication::primaryScreen())
        connect(screen, &QScreen::geometryChanged, &m_hostFacts, &HostFacts::setAppropriateQemuDensity);
    m_hostFacts.initPowerManager();
    m_hostFacts.initLanguageAndTheme();
    m_hostFacts.initHostPlatformProp();
    m_hostFacts.initAndroidDataPath();
}

VexaManager::~VexaManager()
{
    // The loop is shared with the connector; stop its thread here, on the
    // main thread, before the connector and the reactions it reaches go.
    std::shared_ptr<vexa::manager::VexaLoop> loop = m_loop;
    freeResource();
    stopCameraService();
    if (loop)
        loop->stopLoop();
    m_connector.reset();
    m_backend.reset();
}

void VexaManager::abandonStart(vexa::Ending why)
{
    m_startFailure = why;
    // The event loop is dropped and the inhibition lifted, once: the
    // destructor finds nothing left to release.
    freeResource();
}

bool VexaManager::initRuntimeSocket()
{
    const QString containerDir = Utils::containerPath();
    if (!QDir(containerDir).exists()) {
        vexa::SysLog::log(LOG_ERR, "VexaManager::initRuntimeSocket: %s is not exists.",
                          containerDir.toUtf8().constData());
        abandonStart(vexa::Ending::NoContainerFolder);
        return false;
    }

    // What an earlier manager left at the name is the connector's to remove,
    // as it publishes the socket.
    const std::string path = QFile::encodeName(Utils::containerSocketsPath()).toStdString() + "/vexa_desktop";

    try {
        auto worker = std::make_shared<vexa::manager::VexaConnectionWorker>(
            m_loop, [](const std::shared_ptr<vexa::manager::VexaMessageReceiver> &) {
                return std::make_shared<vexa::manager::VexaMessageParser>();
            });
        m_connector = std::make_shared<vexa::manager::VexaSocketConnector>(path, m_loop, worker);
    } catch (const std::exception &e) {
        // Without its event socket the manager never hears from the
        // container; say so where whoever started us looks.
        vexa::SysLog::log(LOG_ERR, "VexaManager::initRuntimeSocket: can't listen on %s (%s).", path.c_str(), e.what());
        std::fprintf(stderr, "olvex-vexa-manager: can't listen on %s: %s\n", path.c_str(), e.what());
        abandonStart(vexa::Ending::NoEventSocket);
        return false;
    }
    return true;
}

void VexaManager::initBackendThread()
{
    BackendWorker *worker = new BackendWorker(Utils::getUserName(), Utils::getUid());
    m_backend = std::make_unique<BackendThread>(worker, this);
    connect(this, &VexaManager::requestInstallApp, worker, &BackendWorker::installApp);
    connect(this, &VexaManager::requestRunningAppList, worker, &BackendWorker::getRunningAppList);
    connect(this, &VexaManager::requestSendClipboardToAndroid, worker, &BackendWorker::setClipboardToAndroid);

    // Queued by thread affinity: the requests reach the worker in the order
    // they were emitted, one at a time.
    SignalManager *hub = SignalManager::Instance();
    connect(hub, SIGNAL(requestLaunchApp(QString, bool, int, int, int)), worker,
            SLOT(launchApp(QString, bool, int, int, int)));
    connect(hub, &SignalManager::requestCloseApp, worker, &BackendWorker::closeApp);
    connect(hub, &SignalManager::requestControlApp, worker, &BackendWorker::controlApp);
    connect(hub, &SignalManager::requestFocusWindow, worker, &BackendWorker::focusWindow);
    connect(hub, &SignalManager::requestPauseAllAndroidApps, worker, &BackendWorker::pasueAllApps);
    connect(hub, &SignalManager::requestSetSystemProp, worker, &BackendWorker::setSystemProp);
    connect(hub, &SignalManager::requestAddFileRecord, worker, &BackendWorker::insertOneRecordToAndroidDB);
    connect(hub, &SignalManager::requestRemoveFileRecord, worker, &BackendWorker::removeOneRecordFromAndroidDB);
    connect(hub, &SignalManager::requestAllFiles, worker, &BackendWorker::requestAllFilesFromAndroidDB);
    connect(hub, &SignalManager::requestDragFile, worker, &BackendWorker::onDragFile);
    connect(hub, &SignalManager::requestRotationChanged, worker, &BackendWorker::rotationChanged);
    connect(hub, &SignalManager::requestUpdateDisplaySize, worker, &BackendWorker::updateDisplaySize);

    m_backend->start();
}

void VexaManager::initCameraServiceThread()
{
    m_cameraService = new CameraService();
    m_cameraThread = new QThread(this);
    m_cameraThread->setObjectName(QStringLiteral("camera"));
    m_cameraService->moveToThread(m_cameraThread);

    connect(m_cameraThread, &QThread::finished, m_cameraService, &QObject::deleteLater);
    connect(m_cameraService, &CameraService::sigCurrentCameraDevice, this, &VexaManager::currentCameraDevice);
    connect(this, &VexaManager::requestRunningCamreService, m_cameraService, &CameraService::startWorker);
    connect(m_cameraThread, &QThread::started, this, [this]() { emit requestRunningCamreService(); });

    m_cameraThread->start(QThread::InheritPriority);
}

void VexaManager::stopCameraService()
{
    if (!m_cameraThread)
        return;
    // The worker never returns to its thread's event loop by itself: wake
    // its accept first, then the loop can be left.
    m_cameraService->stop();
    m_cameraThread->quit();
    if (!m_cameraThread->wait(kCameraStopTimeoutMs)) {
        // A running thread must not be destroyed: it leaves our children
        // and deletes itself should the worker ever return.
        vexa::SysLog::log(LOG_ERR, "VexaManager: the camera thread did not stop within %lu ms, it is left to end by itself.",
                          kCameraStopTimeoutMs);
        m_cameraThread->setParent(nullptr);
        connect(m_cameraThread, &QThread::finished, m_cameraThread, &QObject::deleteLater);
    }
    m_cameraThread = nullptr;
    m_cameraService = nullptr;
}

void VexaManager::initConnections()
{
    SignalManager *hub = SignalManager::Instance();

    connect(&m_windows, &WindowTable::sigAppResumed, this, &VexaManager::sigAppResumed);
    connect(&m_windows, &WindowTable::appIsAlreadyRunning, this, &VexaManager::appIsAlreadyRunning);
    connect(&m_windows, &WindowTable::virtualScreenClosed, this, &VexaManager::virtualScreenClosed);

    connect(hub, &SignalManager::containerEnvBooted, this, &VexaManager::onContainerEnvBooted);
    connect(hub, &SignalManager::sendNotification, this, &VexaManager::onNotification, Qt::QueuedConnection);
    connect(hub, &SignalManager::sendEventInfo, this, &VexaManager::onProcessEventInfo);
    connect(
        hub, &SignalManager::sendCloseInfo, &m_windows,
        [this](QString pkgName) { m_windows.onReceiveAndroidClosedVirtualScreen(pkgName, pkgName); },
        Qt::QueuedConnection);
    connect(hub, &SignalManager::sendLaunchInfo, &m_windows, &WindowTable::onSendLaunchInfo, Qt::QueuedConnection);
    connect(
        hub, &SignalManager::sendMultiplierSwitchInfo, this,
        [this](QString pkgName, int displayId, bool enable) {
            vexa::SysLog::log(LOG_DEBUG, "VexaManager::%s emit multiplierSwitch signal.", "operator()");
            emit multiplierSwitch(pkgName, displayId, enable);
        },
        Qt::QueuedConnection);
    if (BackendWorker *worker = backendWorker())
        connect(worker, &BackendWorker::closeFinished, &m_windows, &WindowTable::onCloseFinished,
                Qt::QueuedConnection);
    connect(hub, &SignalManager::requestCloseAllApps, this, &VexaManager::onCloseAllAppsRequested);
    connect(hub, &SignalManager::requestUpdatePackageStatus, this, &VexaManager::onUpdateAppDesktopAndIcon,
            Qt::QueuedConnection);
    connect(hub, &SignalManager::sendClipboardInfo, this, &VexaManager::getClipboardFromAndroid, Qt::QueuedConnection);

    vexa::ContainerStopWatcher::connect(this, SLOT(onStopApplication(QString)));
    connect(
        hub, &SignalManager::sendInputMethodRequest, this,
        [this](int winId, QString pkgName, bool ret, int x, int y) { emit inputmethodNotify(winId, pkgName, ret, x, y); },
        Qt::QueuedConnection);
    connect(hub, &SignalManager::sendFocusWinId, this, &VexaManager::onFocusWinIdReceived, Qt::QueuedConnection);
    connect(hub, &SignalManager::sendFilesList, this, &VexaManager::onFilesList, Qt::QueuedConnection);
    connect(hub, &SignalManager::sendMediaPlayStatus, this, &VexaManager::onMediaPlayStatus, Qt::QueuedConnection);
    connect(
        hub, &SignalManager::sendAppMultipliersList, this,
        [this](QString appMultipliersInfo, bool updateUI) {
            m_appMultipliers = appMultipliersInfo;
            if (updateUI)
                emit postAppMultipliers(m_appMultipliers);
        },
        Qt::QueuedConnection);
    connect(
        hub, &SignalManager::requestResponseInfo, this,
        [this](int id, QString pkgName, QString category, int ret, QString info) {
            emit postResponseInfo(id, pkgName, category, ret, info);
        },
        Qt::QueuedConnection);
    QDBusConnection::sessionBus().connect(QLatin1String(kSessionService), QLatin1String(kSessionPath),
                                          QLatin1String(kSessionInterface), QStringLiteral("StartLogout"), this,
                                          SLOT(onStartLogout()));
}

void VexaManager::onContainerEnvBooted(bool status, QString errInfo)
{
    // What the daemon refused while the container came up goes in now.
    if (m_networkSettings)
        m_networkSettings->pushPending();
    if (!status) {
        vexa::SysLog::log(LOG_INFO, "[VexaManager] Container Env boot failed! (error msg: '%s')",
                          errInfo.toUtf8().constData());
        return;
    }
    vexa::SysLog::log(LOG_INFO, "[VexaManager] Container Env boot successfully");
    m_hostFacts.onUpdateBatteryState();
    if (m_networkProxy)
        m_networkProxy->updateNetworkProxy(QStringLiteral(""));
}

void VexaManager::onStopApplication(QString container)
{
    if (!vexa::ContainerStopWatcher::isOwnContainer(container))
        return;
    uninhibit();
    vexa::SysLog::log(LOG_DEBUG, "[VexaManager] onStopApplication...");
    vexa::Daemon::end(vexa::Ending::ContainerStopped);
}

void VexaManager::onStartLogout()
{
    vexa::SysLog::log(LOG_DEBUG, "VexaManager: session manager allowsInteraction, ready to logout.");
    freeResource();

    if (isVexaPrefRunning()) {
        QDBusMessage quilt = QDBusMessage::createMethodCall(
            QStringLiteral("cn.olvexos.Vexa.Pref"), QStringLiteral("/cn/olvexos/Vexa/Pref"),
            QStringLiteral("cn.olvexos.Vexa.Pref"), QStringLiteral("quilt"));
        QDBusConnection::systemBus().call(quilt);
    }

    // The bus's default time-out bounds the wait: the main thread also
    // serves our D-Bus clients and must not hang on a silent daemon.
    vexa::manager::DBusClient::getInstance()->StopContainer(Utils::getUserName(), Utils::getUid().toInt());
}

void VexaManager::commitData(QSessionManager &manager)
{
    if (!manager.allowsInteraction())
        return;
    onStartLogout();
    vexa::SysLog::log(LOG_DEBUG, "[VexaManager] commitData...");
    manager.release();
    vexa::Daemon::end(vexa::Ending::SessionCommitted);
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

    m_media.clear();
    m_windows.clear();
    m_appMultipliers.clear();

    // The texts under way end at once, their outcomes reported here.
    if (m_inputmethod) {
        m_inputmethod->stop();
        QCoreApplication::sendPostedEvents(m_inputmethod.get(), QEvent::MetaCall);
        m_inputmethod.reset();
    }
    // What the backend finished is answered with its result; every other
    // caller still waiting hears now that nothing more will come, rather
    // than at the bus's time-out.
    if (m_backend)
        m_backend->stop();
    m_replies.failAll(QStringLiteral("The manager has released its resources."));

    m_loop.reset();

    m_hostFacts.releaseStyleSettings();
}

void VexaManager::initDisplayInformation()
{
    DisplaySizeManager::getWindowDisplaySize();
    DisplaySizeManager::getPhysicalDisplaySize();
}

void VexaManager::initNetworkProxy()
{
    // Connected before the proxy is made: its constructor sends the desktop's
    // proxy at once, and a container that booted before we started hears of
    // it from no boot event.
    if (BackendWorker *worker = backendWorker())
        connect(SignalManager::Instance(), &SignalManager::requestUpdateNetworkProxy, worker,
                &BackendWorker::updateNetworkProxy);
    m_networkProxy = new NetworkProxy(this);
}

void VexaManager::initNetworkSettings()
{
    // Made here rather than with the other members, so that its first push
    // reaches a container that Prepare has already set up.
    m_networkSettings = std::make_unique<vexa::manager::network::NetworkSettings>();
    m_networkSettings->updateNetworkSettings();
}

BackendWorker *VexaManager::backendWorker() const
{
    return m_backend ? m_backend->worker() : nullptr;
}

void VexaManager::uninhibit()
{
    if (m_sessionManager)
        m_sessionManager->call(QStringLiteral("Uninhibit"), m_inhibitCookie);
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

} // namespace vexa::manager
