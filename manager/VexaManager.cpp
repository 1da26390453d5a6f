#include "VexaManager.h"

#include "BackendWorker.h"
#include "CameraService.h"
#include "HostSettings.h"
#include "NetworkProxy.h"
#include "SharedDataLinks.h"
#include "SignalManager.h"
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

#include <QDBusAbstractInterface>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QGSettings>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QScreen>
#include <QSessionManager>
#include <QThread>
#include <QTimer>

#include <climits>
#include <cstdio>
#include <exception>
#include <syslog.h>
#include <utility>
#include <unistd.h>

namespace {

const char kContainerService[] = "cn.olvexos.Vexa";
const char kContainerPath[] = "/cn/olvexos/Vexa";
const char kContainerInterface[] = "cn.olvexos.Vexa";

const char kSessionService[] = "org.gnome.SessionManager";
const char kSessionPath[] = "/org/gnome/SessionManager";
const char kSessionInterface[] = "org.gnome.SessionManager";

const char kUPowerService[] = "org.freedesktop.UPower";
const char kUPowerPath[] = "/org/freedesktop/UPower";
const char kUPowerInterface[] = "org.freedesktop.UPower";
const char kUPowerDeviceInterface[] = "org.freedesktop.UPower.Device";
const char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";

// A plain proxy: unlike QDBusInterface it does not introspect the service
// when it is made, so making one never waits on the service, it works
// whether or not the service already runs, and calls reach it once it does.
class PlainInterface : public QDBusAbstractInterface
{
public:
    PlainInterface(const QString &service, const QString &path, const char *interface,
                   const QDBusConnection &bus, QObject *parent)
        : QDBusAbstractInterface(service, path, interface, bus, parent)
    {
    }
};

// The value a Properties.Get reply carries; invalid for an error reply.
QVariant propertyValue(const QDBusMessage &reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return QVariant();
    const QVariant answer = reply.arguments().constFirst();
    if (answer.userType() == qMetaTypeId<QDBusVariant>())
        return qvariant_cast<QDBusVariant>(answer).variant();
    return answer;
}

// The cookie an Inhibit reply hands out; 0 when it carries none, as an error
// reply, whose first value is its message, does not.
quint32 inhibitCookie(const QDBusMessage &reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return 0;
    const QVariant answer = reply.arguments().constFirst();
    switch (answer.userType()) {
    case QMetaType::UChar:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return answer.toUInt();
    default:
        return 0;
    }
}

// The texts come from the container's applications. Escaped, none of them
// can end its JSON string early, so a desktop client always gets a document
// it can parse; a text without quotes, backslashes or control characters
// keeps its bytes.
QString jsonStringContent(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '"':
            out += QLatin1String("\\\"");
            break;
        case '\\':
            out += QLatin1String("\\\\");
            break;
        case '\b':
            out += QLatin1String("\\b");
            break;
        case '\f':
            out += QLatin1String("\\f");
            break;
        case '\n':
            out += QLatin1String("\\n");
            break;
        case '\r':
            out += QLatin1String("\\r");
            break;
        case '\t':
            out += QLatin1String("\\t");
            break;
        default:
            if (c.unicode() < 0x20)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    return out;
}

// How long the manager's end waits for the backend thread: longer than the
// client library takes to give up on a silent container, short enough that
// a library that never returns cannot hold the end for ever.
const unsigned long kBackendStopTimeoutMs = 10000;

// How long the manager's end waits for the camera thread: longer than one
// client can hold it (its request's receive time-out), short enough that a
// device open that never returns cannot hold the end for ever.
const unsigned long kCameraStopTimeoutMs = 5000;

} // namespace

// Hands a finished backend call to the manager's thread. A call can outlast
// the manager (a library call still running when the bounded wait of the
// manager's end ran out); once the manager is gone, what comes back is
// dropped instead of being posted to a destroyed object.
class BackendReturn
{
public:
    explicit BackendReturn(QObject *receiver)
        : m_receiver(receiver)
    {
    }

    void post(std::function<void()> done)
    {
        QMutexLocker lock(&m_mutex);
        if (m_receiver)
            QMetaObject::invokeMethod(m_receiver, std::move(done), Qt::QueuedConnection);
    }

    void close()
    {
        QMutexLocker lock(&m_mutex);
        m_receiver = nullptr;
    }

private:
    QMutex m_mutex;
    QObject *m_receiver;
};

VexaManager::VexaManager()
{
    registerAndroidMetaTypes();

    m_sessionManager = new PlainInterface(QLatin1String(kSessionService), QLatin1String(kSessionPath),
                                          kSessionInterface, QDBusConnection::sessionBus(), this);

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
    if (QScreen *screen = QGuiApplication::primaryScreen())
        connect(screen, &QScreen::geometryChanged, this, &VexaManager::setAppropriateQemuDensity);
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
    stopCameraService();
    if (loop)
        loop->stopLoop();
    m_connector.reset();
    if (m_backendReturn)
        m_backendReturn->close();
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
    m_backendWorker = new BackendWorker(Utils::getUserName(), Utils::getUid());
    m_backendThread = new QThread(this);
    m_backendThread->setObjectName(QStringLiteral("backend"));
    m_backendWorker->moveToThread(m_backendThread);
    m_backendReturn = std::make_shared<BackendReturn>(this);

    BackendWorker *worker = m_backendWorker;
    connect(m_backendThread, &QThread::finished, worker, &QObject::deleteLater);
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

    m_backendThread->start(QThread::InheritPriority);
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
        syslog(LOG_ERR, "VexaManager: the camera thread did not stop within %lu ms, it is left to end by itself.",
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

    connect(hub, &SignalManager::containerEnvBooted, this, &VexaManager::onContainerEnvBooted);
    connect(hub, &SignalManager::sendNotification, this, &VexaManager::onNotification, Qt::QueuedConnection);
    connect(hub, &SignalManager::sendEventInfo, this, &VexaManager::onProcessEventInfo);
    connect(
        hub, &SignalManager::sendCloseInfo, this,
        [this](QString pkgName) { onReceiveAndroidClosedVirtualScreen(pkgName, pkgName); }, Qt::QueuedConnection);
    connect(hub, &SignalManager::sendLaunchInfo, this, &VexaManager::onSendLaunchInfo, Qt::QueuedConnection);
    connect(
        hub, &SignalManager::sendMultiplierSwitchInfo, this,
        [this](QString pkgName, int displayId, bool enable) {
            syslog(LOG_DEBUG, "VexaManager::%s emit multiplierSwitch signal.", "operator()");
            emit multiplierSwitch(pkgName, displayId, enable);
        },
        Qt::QueuedConnection);
    if (m_backendWorker)
        connect(m_backendWorker, &BackendWorker::closeFinished, this, &VexaManager::onCloseFinished,
                Qt::QueuedConnection);
    connect(hub, &SignalManager::requestCloseAllApps, this, &VexaManager::onCloseAllAppsRequested);
    connect(hub, &SignalManager::requestUpdatePackageStatus, this, &VexaManager::onUpdateAppDesktopAndIcon,
            Qt::QueuedConnection);
    connect(hub, &SignalManager::sendClipboardInfo, this, &VexaManager::getClipboardFromAndroid, Qt::QueuedConnection);

    QDBusConnection::systemBus().connect(QLatin1String(kContainerService), QLatin1String(kContainerPath),
                                         QLatin1String(kContainerInterface), QStringLiteral("Stopped"), this,
                                         SLOT(onStopApplication(QString)));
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
    if (!status) {
        syslog(LOG_INFO, "[VexaManager] Container Env boot failed! (error msg: '%s')", errInfo.toUtf8().constData());
        return;
    }
    syslog(LOG_INFO, "[VexaManager] Container Env boot successfully");
    onUpdateBatteryState();
    if (m_networkProxy)
        m_networkProxy->updateNetworkProxy(QStringLiteral(""));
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
    delete m_styleSettings;
    m_styleSettings = nullptr;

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

    if (m_backendWorker) {
        m_backendWorker->deleteLater();
        m_backendWorker = nullptr;
    }
    if (m_backendThread) {
        m_backendThread->quit();
        if (m_backendThread->wait(kBackendStopTimeoutMs)) {
            m_backendThread->deleteLater();
        } else {
            // A running thread must not be destroyed: it leaves our children
            // and deletes itself should its call ever return.
            syslog(LOG_ERR, "VexaManager: the backend thread did not stop within %lu ms, it is left to end by itself.",
                   kBackendStopTimeoutMs);
            m_backendThread->setParent(nullptr);
            connect(m_backendThread, &QThread::finished, m_backendThread, &QObject::deleteLater);
        }
        m_backendThread = nullptr;
    }

    m_loop.reset();
}

void VexaManager::sayHello()
{
}

void VexaManager::setFocusWinId(int id)
{
    m_focusWinId = id;
    emit SignalManager::Instance()->requestFocusWindow(id);
}

QDBusVariant VexaManager::startApp(QString exec, QStringList args)
{
    syslog(LOG_DEBUG, "VexaManager::startApp...");
    const bool started = QProcess::startDetached(exec, args, QString());
    if (!started)
        syslog(LOG_ERR, "VexaManager::startApp: QProcess startDetached failed.");
    return QDBusVariant(QVariant(started));
}

void VexaManager::initDisplayInformation()
{
    DisplaySizeManager::getWindowDisplaySize();
    DisplaySizeManager::getPhysicalDisplaySize();
}

void VexaManager::initNetworkProxy()
{
    // The proxy's first update, from its constructor, happens before this
    // connection and reaches no one: the boot event sends the full state.
    m_networkProxy = new NetworkProxy(this);
    if (m_backendWorker)
        connect(SignalManager::Instance(), &SignalManager::requestUpdateNetworkProxy, m_backendWorker,
                &BackendWorker::updateNetworkProxy);
}

void VexaManager::initNetworkSettings()
{
    // Made here rather than with the other members, so that its first push
    // reaches a container that Prepare has already set up.
    m_networkSettings = std::make_unique<vexa::network::NetworkSettings>();
    m_networkSettings->updateNetworkSettings();
}

void VexaManager::setAppropriateQemuDensity()
{
    DisplaySizeManager::getWindowDisplaySize();
    const int density = DisplaySizeManager::getQemuDensity();
    if (density <= 0)
        return;
    vexa::DBusClient *client = vexa::DBusClient::getInstance();
    const QString user = Utils::getUserName();
    const int uid = static_cast<int>(::getuid());
    client->SetDefaultPropOfContainer(user, uid, QStringLiteral("qemu.sf.lcd_density"), QString::number(density));
    client->SetPropOfContainer(user, uid, QStringLiteral("qemu.sf.lcd_density"), QString::number(density));
}

QString VexaManager::getDisplayInformation()
{
    const QSize window = DisplaySizeManager::getWindowDisplaySize();
    const QSize physical = DisplaySizeManager::getPhysicalDisplaySize();
    QStringList types;
    for (DisplayTypeManager::DisplayType type : DisplayTypeManager::getAccessableDisplayType()) {
        if (type == DisplayTypeManager::DRM)
            types << QStringLiteral("drm");
        else if (type == DisplayTypeManager::EMUGL)
            types << QStringLiteral("emugl");
    }
    QJsonObject info;
    info.insert(QStringLiteral("window_display.width"), window.width());
    info.insert(QStringLiteral("window_display.height"), window.height());
    info.insert(QStringLiteral("physical_display.width"), physical.width());
    info.insert(QStringLiteral("physical_display.height"), physical.height());
    info.insert(QStringLiteral("window_display.density"), DisplaySizeManager::getWindowDensity());
    info.insert(QStringLiteral("physical_display.density"), DisplaySizeManager::getPhysicalDensity());
    info.insert(QStringLiteral("display_type"),
                DisplayTypeManager::getDisplayTypeName(DisplayTypeManager::getDisplayType()));
    info.insert(QStringLiteral("gpu_vendor"), DisplayTypeManager::getGpuVendorName(DisplayTypeManager::getGpuVendor()));
    info.insert(QStringLiteral("gpu_model"), DisplayTypeManager::getGpuModelName(DisplayTypeManager::getGpuModel()));
    info.insert(QStringLiteral("cpu_type"), DisplayTypeManager::getCpuTypeName(DisplayTypeManager::getCpuType()));
    info.insert(QStringLiteral("display_types"), types.join(QLatin1Char(',')));
    return QString::fromUtf8(QJsonDocument(info).toJson(QJsonDocument::Indented));
}

void VexaManager::sendInputMethodData(int id, QString text)
{
    Q_UNUSED(id)
    if (!m_inputmethod)
        m_inputmethod = std::make_unique<InputmethodSender>();
    // Setting up the channel may wait about ten seconds for the container:
    // the caller's reply waits for the outcome, not the main thread.
    std::function<void()> reply;
    if (calledFromDBus()) {
        setDelayedReply(true);
        const QDBusMessage request = message();
        const QDBusConnection bus = connection();
        reply = [request, bus]() { bus.send(request.createReply()); };
    }
    m_inputmethod->send(text, [this, reply](const QString &outcome) {
        emit alertMessage(QStringLiteral("socket"), outcome);
        if (reply)
            reply();
    });
}

void VexaManager::controlApp(int id, QString pkgName, int event_type)
{
    emit SignalManager::Instance()->requestControlApp(id, pkgName, event_type, 0);
}

void VexaManager::controlApp(int id, QString pkgName, int event_type, int event_value)
{
    emit SignalManager::Instance()->requestControlApp(id, pkgName, event_type, event_value);
}

void VexaManager::setSystemProp(int event_type, QString value_field, QString value)
{
    emit SignalManager::Instance()->requestSetSystemProp(event_type, value_field, value);
}

QString VexaManager::getSystemProp(int event_type, QString value_field)
{
    return callBackendDelayed([event_type, value_field](BackendWorker &worker) {
               return QVariant(worker.getSystemProp(event_type, value_field));
           })
        .toString();
}

void VexaManager::updateAppWindowSize(QString pkg_name, int display_id, int width, int height)
{
    callBackendDelayed([pkg_name, display_id, width, height](BackendWorker &worker) {
        worker.updateAppWindowSize(pkg_name, display_id, width, height);
        return QVariant();
    });
}

void VexaManager::sendDragFileInfo(QString filePath, QString pkgName, int displayId, bool hasDoubleDisplay)
{
    emit SignalManager::Instance()->requestDragFile(filePath, pkgName, displayId, hasDoubleDisplay);
}

void VexaManager::sendClipboardData(QString content)
{
    if (!content.isEmpty())
        emit requestSendClipboardToAndroid(content);
}

void VexaManager::rotationChanged(int id, QString pkgName, int width, int height, int rotation)
{
    emit SignalManager::Instance()->requestRotationChanged(id, pkgName, width, height, rotation);
}

bool VexaManager::isHostSupportDDS()
{
    if (Utils::isTarnoHWPlatform())
        return false;
    const DisplayTypeManager::GpuVendor gpuVendor = DisplayTypeManager::getGpuVendor();
    return gpuVendor == DisplayTypeManager::NVIDIA || gpuVendor == DisplayTypeManager::AMD
        || gpuVendor == DisplayTypeManager::INTEL;
}

bool VexaManager::isAppSupportDDS(QString pkgName)
{
    return isHostSupportDDS() && Utils::getDyanmicSizeAppList().contains(pkgName)
        && !Utils::isMultiplierEnabled(pkgName);
}

void VexaManager::setCameraDevice(QString device)
{
    // Called here, not queued: the camera thread never returns to its
    // event loop.
    if (m_cameraService)
        m_cameraService->setCameraDevice(device);
}

QString VexaManager::getCameraDevice()
{
    return m_cameraService ? m_cameraService->currentDevice() : QStringLiteral("/dev/video0");
}

QString VexaManager::getAppMultipliers()
{
    if (m_appMultipliers.isEmpty()) {
        const QString path = QDir::homePath() + QStringLiteral("/.config/vexa/AppMultiplier.json");
        if (QFile::exists(path))
            m_appMultipliers = Utils::readFileContent(path);
    }
    return m_appMultipliers;
}

void VexaManager::updateDisplaySize(int displayId, int width, int height)
{
    emit SignalManager::Instance()->requestUpdateDisplaySize(displayId, width, height);
}

QVariant VexaManager::callBackendDelayed(std::function<QVariant(BackendWorker &)> call)
{
    if (!calledFromDBus())
        return m_backendWorker ? call(*m_backendWorker) : QVariant();

    setDelayedReply(true);
    const QDBusMessage request = message();
    const QDBusConnection bus = connection();
    const bool queued = callBackend(std::move(call), [request, bus](const QVariant &result) {
        bus.send(result.isValid() ? request.createReply(result) : request.createReply());
    });
    if (!queued)
        bus.send(request.createErrorReply(QDBusError::Failed,
                                          QStringLiteral("The manager has stopped its container command backend.")));
    return QVariant();
}

bool VexaManager::callBackend(std::function<QVariant(BackendWorker &)> call, std::function<void(QVariant)> then)
{
    if (!m_backendWorker)
        return false;
    BackendWorker *worker = m_backendWorker;
    std::shared_ptr<BackendReturn> back = m_backendReturn;
    return QMetaObject::invokeMethod(
        worker,
        [worker, back, call, then]() {
            const QVariant result = call(*worker);
            back->post([then, result]() { then(result); });
        },
        Qt::QueuedConnection);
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

// -- applications: launch, close, and their windows ---------------------------

namespace {

int cpuType()
{
    return DisplayTypeManager::getCpuType();
}

// HUAWEI_KIRIN990, KIRIN9006C and PANGU_M900 run their desktop on Wayland.
bool windowNeedsWayland(int cpu)
{
    return cpu == 4 || cpu == 5 || cpu == 9;
}

} // namespace

void VexaManager::restartApp(QString pkgName, bool fullscreen, int width, int height, int density)
{
    emit SignalManager::Instance()->requestLaunchApp(pkgName, fullscreen, width, height, density);
}

void VexaManager::closeApp(QString appName, QString pkgName, bool forceKill)
{
    Q_UNUSED(forceKill)
    emit SignalManager::Instance()->requestCloseApp(appName, pkgName);
}

void VexaManager::closeAppById(int id)
{
    const auto entry = m_windowMap.constFind(id);
    if (entry == m_windowMap.constEnd() || entry.value().isEmpty())
        return;
    // The entry stays until the container says the display is closed.
    emit SignalManager::Instance()->requestCloseApp(entry.value(), entry.value());
}

void VexaManager::onSendLaunchInfo(QString appName, QString pkgName, bool result, int display_id, int width,
                                   int height, int density, bool fullscreen, bool exists, int app_resumed)
{
    Q_UNUSED(density) // the window front end follows the display it shows
    syslog(LOG_DEBUG, "[VexaManager] Go to start app: '%s', exists = %d, app_resumed = %d",
           pkgName.toUtf8().constData(), exists ? 1 : 0, app_resumed);

    if (app_resumed == 0 || app_resumed == -1) {
        if (result && !pkgName.isEmpty()) {
            runApp(appName, pkgName, display_id, width, height, fullscreen, app_resumed);
            if (exists)
                emit appIsAlreadyRunning(display_id, appName, pkgName);
        } else {
            // One arg() call: a "%1" inside a name must stay as it is.
            const QString what = QStringLiteral("appName:%1, pkgName:%2, result:%3, display_id:%4, width:%5, height:%6")
                                     .arg(appName, pkgName, QString::number(result ? 1 : 0),
                                          QString::number(display_id), QString::number(width),
                                          QString::number(height));
            syslog(LOG_ERR, "VexaManager: slot of handle_launch_result_event result is false, %s.",
                   what.toUtf8().constData());
        }
    } else if (app_resumed == 1) {
        emit sigAppResumed(display_id, pkgName);
        if (!exists)
            return;
        if (Utils::checkWindowRunningByName(pkgName)) {
            emit appIsAlreadyRunning(display_id, appName, pkgName);
        } else {
            syslog(LOG_ERR, "[VexaManager] window(%s) crashed unexpected! restart it now.",
                   pkgName.toUtf8().constData());
            runApp(appName, pkgName, display_id, width, height, fullscreen, 1);
        }
    }
}

void VexaManager::runApp(QString appName, QString pkgName, int display_id, int width, int height, bool fullscreen,
                         int app_resumed)
{
    syslog(LOG_DEBUG, "VexaManager::runApp: '%s'", pkgName.toUtf8().constData());
    if (pkgName.isEmpty())
        return;

    const int cpu = cpuType();
    QStringList args{QStringLiteral("-i"), QString::number(display_id),
                     QStringLiteral("-w"), QString::number(width),
                     QStringLiteral("-h"), QString::number(height),
                     QStringLiteral("-n"), appName,
                     QStringLiteral("-p"), pkgName,
                     QStringLiteral("-f"), fullscreen ? QStringLiteral("1") : QStringLiteral("0"),
                     QStringLiteral("-r"), QString::number(app_resumed)};
    if (windowNeedsWayland(cpu))
        args << QStringLiteral("-platform") << QStringLiteral("wayland");

    m_windowMap.insert(display_id, pkgName);
    // Detached and untracked: the front end lives as long as its display,
    // and a dead one is found by name when its application comes back.
    startApp(QStringLiteral("olvex-vexa-window"), args);
}

void VexaManager::onReceiveAndroidClosedVirtualScreen(QString appName, QString pkgName)
{
    Q_UNUSED(appName)
    removeAppFromMapByPkgName(pkgName);
    emit virtualScreenClosed(pkgName);
}

void VexaManager::removeAppFromMapByPkgName(QString pkgName)
{
    for (auto entry = m_windowMap.begin(); entry != m_windowMap.end(); ++entry) {
        if (entry.value() == pkgName) {
            m_windowMap.erase(entry);
            return;
        }
    }
}

void VexaManager::onCloseFinished(QString pkgName, bool result)
{
    if (result)
        removeAppFromMapByPkgName(pkgName);
}

// -- installed applications ---------------------------------------------------

bool VexaManager::installApp(const QString &file_path, const QString &pkg_name, const QString &app_name,
                             const QString &app_name_ZH)
{
    updateAppInfoList(pkg_name, app_name_ZH);
    return callBackendDelayed([file_path, pkg_name, app_name](BackendWorker &worker) {
               return QVariant(worker.installApp(file_path, pkg_name, app_name));
           })
        .toBool();
}

bool VexaManager::uninstallApp(QString pkg_name)
{
    return callBackendDelayed([pkg_name](BackendWorker &worker) { return QVariant(worker.uninstallApp(pkg_name)); })
        .toBool();
}

void VexaManager::updateAppInfoList(const QString &pkgName, const QString &appNameZh)
{
    if (pkgName.isEmpty() || appNameZh.isEmpty())
        return;
    for (AppInfo &info : appInfoList) {
        if (info.pkgName == pkgName) {
            info.appNameZh = appNameZh;
            return;
        }
    }
    appInfoList.append(AppInfo{pkgName, QString(), appNameZh, QString()});
}

QString VexaManager::getAppNameZH(const QString &pkgName)
{
    if (pkgName.isEmpty())
        return QString();
    for (const AppInfo &info : appInfoList) {
        if (info.pkgName == pkgName)
            return info.appNameZh;
    }
    return QString();
}

QVector<VexaManager::AppInfo> VexaManager::installedAppList(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || document.isNull() || document.isEmpty() || !document.isArray())
        return {};

    QVector<AppInfo> apps;
    const QJsonArray items = document.array();
    for (const QJsonValue &item : items) {
        const QJsonObject object = item.toObject();
        AppInfo info;
        info.pkgName = object.value(QLatin1String("package_name")).toString();
        info.appName = object.value(QLatin1String("app_name")).toString();
        info.appNameZh = getAppNameZH(info.pkgName);
        if (info.appNameZh.isEmpty())
            info.appNameZh = info.appName;
        info.version = object.value(QLatin1String("version_name")).toString();
        apps.append(info);
    }
    return apps;
}

QVector<VexaManager::AppInfo> VexaManager::getInstalledAppList()
{
    if (!m_backendWorker)
        return {};
    return installedAppList(m_backendWorker->getInstalledAppListJsonStr());
}

VexaManager::AppInfo VexaManager::getAppInfo(QString pkgName)
{
    const QVector<AppInfo> apps = getInstalledAppList();
    for (const AppInfo &info : apps) {
        if (info.pkgName == pkgName)
            return info;
    }
    return AppInfo();
}

void VexaManager::onUpdateAppDesktopAndIcon(const QString &pkgName, int status, int type)
{
    Q_UNUSED(type)
    // The installed list is read on the backend thread, where a container
    // that hangs holds up no D-Bus client. A removal waits behind it there
    // too, so that an install and an uninstall reported in a row still
    // touch the desktop entry in the order they were reported.
    if (status == 0) {
        callBackend([](BackendWorker &worker) { return QVariant(worker.getInstalledAppListJsonStr()); },
                    [this, pkgName](const QVariant &json) {
                        AppInfo info;
                        const QVector<AppInfo> apps = installedAppList(json.toByteArray());
                        for (const AppInfo &app : apps) {
                            if (app.pkgName == pkgName) {
                                info = app;
                                break;
                            }
                        }
                        if (info.pkgName.isEmpty() || info.appName.isEmpty() || info.appNameZh.isEmpty() ||
                            info.version.isEmpty())
                            return;
                        if (info.pkgName == QLatin1String("com.antutu.benchmark.full") ||
                            info.pkgName == QLatin1String("com.antutu.benchmark.full.lite"))
                            return;
                        if (m_backendWorker)
                            m_backendWorker->updateDekstopAndIcon(info.pkgName, info.appName, info.appNameZh,
                                                                  info.version);
                    });
    } else if (status == 1) {
        callBackend([](BackendWorker &) { return QVariant(); },
                    [this, pkgName](const QVariant &) {
                        if (m_backendWorker)
                            m_backendWorker->removeDekstopAndIcon(pkgName);
                    });
    }
}

void VexaManager::onTest()
{
    static const char apps[] =
        R"([{"package_name":"com.example.notes","app_name":"Notes","version_name":"1.0","version_code":1}])";
    static const char multipliers[] = R"({"AppMultiplier":[{"packageName":"com.example.notes","multiplier":2}]})";
    installedAppList(QByteArray(apps));
    QJsonDocument::fromJson(QByteArray(multipliers));
}

// -- the container's media files ----------------------------------------------

void VexaManager::addOneRecord(QString path, QString mime_type)
{
    emit SignalManager::Instance()->requestAddFileRecord(path, mime_type);
}

void VexaManager::removeOneRecord(QString path, QString mime_type)
{
    emit SignalManager::Instance()->requestRemoveFileRecord(path, mime_type);
}

void VexaManager::commandToGetAllFiles(int type)
{
    emit SignalManager::Instance()->requestAllFiles(type);
}

bool VexaManager::filesIsEmpty()
{
    return pictureList.isEmpty() && videoList.isEmpty() && audioList.isEmpty() && documentList.isEmpty();
}

AndroidMetaList VexaManager::getAllFiles(const QString &uri, bool reverse)
{
    Q_UNUSED(reverse) // the files come in the order they were filed
    if (uri == QLatin1String("vexa:///picture"))
        return pictureList.records();
    if (uri == QLatin1String("vexa:///video"))
        return videoList.records();
    if (uri == QLatin1String("vexa:///audio"))
        return audioList.records();
    if (uri == QLatin1String("vexa:///document"))
        return documentList.records();
    return AndroidMetaList();
}

MediaFileList *VexaManager::fileListFor(const QString &mimeType)
{
    if (mimeType.contains(QLatin1String("image")))
        return &pictureList;
    if (mimeType.contains(QLatin1String("video")))
        return &videoList;
    if (mimeType.contains(QLatin1String("audio")))
        return &audioList;
    if (mimeType.contains(QLatin1String("application")) || mimeType.contains(QLatin1String("text")))
        return &documentList;
    return nullptr;
}

void VexaManager::onFilesList(int type, AndroidMetaList metas, int totalNum)
{
    enum { Listing = 0, Added = 1, Removed = 2 };
    if (type == Listing) {
        filesTotalNum = totalNum;
        // A listing that starts afresh replaces what was listed before.
        if (filesReceivedNum == 0) {
            pictureList.clear();
            videoList.clear();
            audioList.clear();
            documentList.clear();
        }
        filesReceivedNum = static_cast<int>(qMin<qint64>(qint64(filesReceivedNum) + metas.size(), INT_MAX));
    }
    if (type != Listing && type != Added && type != Removed)
        return;

    const SharedDataLinks links;
    for (const AndroidMeta &meta : metas) {
        if (MediaFileList *list = fileListFor(meta.mime_type)) {
            if (type == Removed)
                list->remove(meta);
            else
                list->append(meta);
        }
        if (type == Removed)
            links.unlink(meta);
        else
            links.link(meta);
    }

    // Once per batch, with the whole batch, after all of it is filed.
    if (metas.isEmpty())
        return;
    if (type != Listing) {
        emit filesMessage(type, metas);
    } else if (filesReceivedNum >= filesTotalNum) {
        emit filesMessage(Listing, metas);
        filesTotalNum = 0;
        filesReceivedNum = 0;
    }
}

QFileInfoList getAllApkFilesInfo(const QString &dir, bool recursive)
{
    QFileInfoList packages;
    QDirIterator entries(dir, QDir::Files,
                         recursive ? QDirIterator::Subdirectories : QDirIterator::NoIteratorFlags);
    while (entries.hasNext()) {
        entries.next();
        if (entries.fileInfo().suffix() == QLatin1String("apk"))
            packages.append(entries.fileInfo());
    }
    return packages;
}

// -- reactions to the container's events ----------------------------------------

void VexaManager::onNotification(QString appName, QString pkgName, QString text, int winId, bool hide)
{
    if (appName == QLatin1String("linux") && pkgName == QLatin1String("local")) {
        emit alertMessage(QStringLiteral("open_file"), text);
        return;
    }
    // One arg() call: a "%1" inside a text must stay as it is.
    const QString notification =
        QStringLiteral(R"({"notification": {"appName" : "%1","pkgName" : "%2","text" : "%3","winId" : %4 ,"hide" : %5 }})")
            .arg(jsonStringContent(appName), jsonStringContent(pkgName), jsonStringContent(text),
                 QString::number(winId), hide ? QStringLiteral("1") : QStringLiteral("0"));
    emit alertMessage(QStringLiteral("notification"), notification);
}

void VexaManager::onProcessEventInfo(const int &eventId, QString pkgName)
{
    // The container's first events ask for the desktop's language and theme.
    if (pkgName.isEmpty() || eventId != 0)
        return;
    syslog(LOG_DEBUG, "[VexaManager] onProcessEventInfo, set language: %s", languageFlag != 0 ? "English" : "中文");
    controlApp(0, QStringLiteral("android"), 18, languageFlag);
    syslog(LOG_DEBUG, "[VexaManager] onProcessEventInfo, set theme: %s", themeFlag != 0 ? "Dark" : "Light");
    controlApp(0, QStringLiteral("android"), 19, themeFlag);
}

void VexaManager::getClipboardFromAndroid(QString content)
{
    emit alertMessage(QStringLiteral("clipboard"), content);
}

void VexaManager::onFocusWinIdReceived(int winId)
{
    QJsonObject focus;
    focus.insert(QStringLiteral("winId"), winId);
    emit alertMessage(QStringLiteral("focus_window"),
                      QString::fromUtf8(QJsonDocument(focus).toJson(QJsonDocument::Indented)));
}

void VexaManager::onMediaPlayStatus(bool playing)
{
    if (!m_sessionManager || !m_sessionManager->isValid())
        return;
    if (!playing) {
        m_sessionManager->call(QStringLiteral("Uninhibit"), m_inhibitCookie);
        m_inhibitHeld = false;
        return;
    }

    const bool earlierHeld = m_inhibitHeld;
    const quint32 earlier = m_inhibitCookie;
    const QDBusMessage reply = m_sessionManager->call(QStringLiteral("Inhibit"), QStringLiteral("vexa"), quint32(0),
                                                      QStringLiteral("vexa media is playing"), quint32(8));
    m_inhibitCookie = inhibitCookie(reply);
    m_inhibitHeld = m_inhibitCookie != 0;
    // Only one cookie is kept: an inhibition it no longer names could never
    // be lifted, and the session would not go idle until we end. The new one
    // is in place first, so the session is never left uninhibited between.
    if (earlierHeld && earlier != m_inhibitCookie)
        m_sessionManager->call(QStringLiteral("Uninhibit"), earlier);
}

void VexaManager::initAndroidConfigFile()
{
    HostSettings::copyConfigFiles(QStringLiteral("/usr/share/vexa/config/"), Utils::containerPath());
}

void VexaManager::initLanguageAndTheme()
{
    const QString locale = QLocale::system().name();
    languageFlag = HostSettings::languageFlag(locale);
    syslog(LOG_DEBUG, "[VexaManager] initLanguageAndTheme, locale: %s, language: %s", locale.toUtf8().constData(),
           languageFlag == 1 ? "English" : "中文");

    themeFlag = 0;
    // Made only for an installed schema: QGSettings aborts the process for
    // one that is not.
    if (QGSettings::isSchemaInstalled(QByteArrayLiteral("org.wiva.style"))) {
        m_styleSettings = new QGSettings(QByteArrayLiteral("org.wiva.style"), QByteArray(), this);
        if (m_styleSettings->keys().contains(QLatin1String("styleName"))) {
            const QString style = m_styleSettings->get(QStringLiteral("style-name")).toString();
            themeFlag = HostSettings::themeFlag(style);
            syslog(LOG_DEBUG, "[VexaManager] initLanguageAndTheme, styleName: %s, theme: %s",
                   style.toUtf8().constData(), themeFlag == 1 ? "Dark" : "Light");
        }
        connect(m_styleSettings, &QGSettings::changed, this, &VexaManager::onStyleSettingsChanged);
    }

    vexa::DBusClient *client = vexa::DBusClient::getInstance();
    const QString user = Utils::getUserName();
    const int uid = static_cast<int>(::getuid());
    client->SetDefaultPropOfContainer(user, uid, QStringLiteral("persist.vexa.language"), QString::number(languageFlag));
    client->SetDefaultPropOfContainer(user, uid, QStringLiteral("persist.vexa.theme"), QString::number(themeFlag));
}

void VexaManager::onStyleSettingsChanged(const QString &key)
{
    syslog(LOG_DEBUG, "[VexaManager] Settings changed, key: %s", key.toUtf8().constData());
    if (key != QLatin1String("styleName") || !m_styleSettings)
        return;
    themeFlag = HostSettings::themeFlag(m_styleSettings->get(QStringLiteral("style-name")).toString());
    syslog(LOG_DEBUG, "[VexaManager] System theme changed, set theme: %s", themeFlag == 1 ? "Dark" : "Light");
    enum { ThemeEvent = 19 };
    controlApp(0, QStringLiteral("android"), ThemeEvent, themeFlag);
}

void VexaManager::initHostPlatformProp()
{
    vexa::DBusClient *client = vexa::DBusClient::getInstance();
    const QString user = Utils::getUserName();
    const int uid = static_cast<int>(::getuid());
    const QString platform = Utils::getHWPlatformString();
    if (!platform.isEmpty())
        client->SetDefaultPropOfContainer(user, uid, QStringLiteral("ro.vexa.host.platform"), platform);
    client->SetDefaultPropOfContainer(user, uid, QStringLiteral("ro.vexa.host.support_dds"),
                                      isHostSupportDDS() ? QStringLiteral("true") : QStringLiteral("false"));
    initDockerDns();
}

void VexaManager::initDockerDns()
{
    QFile resolvConf(QStringLiteral("/etc/resolv.conf"));
    if (!resolvConf.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    const HostSettings::Dns dns = HostSettings::dnsServers(QString::fromUtf8(resolvConf.readAll()));
    if (dns.dns1.isEmpty() || dns.dns2.isEmpty())
        return;
    vexa::DBusClient *client = vexa::DBusClient::getInstance();
    const QString user = Utils::getUserName();
    const int uid = static_cast<int>(::getuid());
    client->SetDefaultPropOfContainer(user, uid, QStringLiteral("sys.custom.dns1"), dns.dns1);
    client->SetDefaultPropOfContainer(user, uid, QStringLiteral("sys.custom.dns2"), dns.dns2);
}

void VexaManager::initAndroidDataPath()
{
    HostSettings::linkDataFolders(Utils::sharedDataPath());
}

QString VexaManager::getBatteryPath()
{
    PlainInterface upower(QLatin1String(kUPowerService), QLatin1String(kUPowerPath), kUPowerInterface,
                          QDBusConnection::systemBus(), nullptr);
    if (!upower.isValid())
        return QString();
    const QDBusMessage reply = upower.call(QStringLiteral("EnumerateDevices"));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return QString();
    const QList<QDBusObjectPath> devices = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().constFirst());
    for (const QDBusObjectPath &device : devices) {
        if (device.path().contains(QLatin1String("battery_")))
            return device.path();
    }
    return QString();
}

void VexaManager::initPowerManager()
{
    m_batteryPath = getBatteryPath();
    m_batteryDevice = new PlainInterface(QLatin1String(kUPowerService), m_batteryPath, kPropertiesInterface,
                                         QDBusConnection::systemBus(), this);
    onUpdateBatteryState();
    // An empty path would match the changes of every UPower object; without
    // a battery there is nothing to follow.
    if (!m_batteryPath.isEmpty())
        QDBusConnection::systemBus().connect(QLatin1String(kUPowerService), m_batteryPath,
                                             QLatin1String(kPropertiesInterface), QStringLiteral("PropertiesChanged"),
                                             this, SLOT(onUpdateBatteryState()));
}

void VexaManager::onUpdateBatteryState()
{
    const QString booted = vexa::DBusClient::getInstance()->GetPropOfContainer(
        Utils::getUserName(), static_cast<int>(::getuid()), QStringLiteral("sys.vexa.boot_completed"));
    if (booted != QLatin1String("1") || !m_batteryDevice)
        return;

    // Failed reads are not reported; their stand-in values take part in the
    // change test like real ones.
    bool ok = false;
    int state = propertyValue(m_batteryDevice->call(QStringLiteral("Get"), QLatin1String(kUPowerDeviceInterface),
                                                    QStringLiteral("State")))
                    .toInt(&ok);
    if (!ok)
        state = -2;
    if (state != m_lastBatteryState) {
        m_lastBatteryState = state;
        enum { Discharging = 2 };
        emit SignalManager::Instance()->requestSetSystemProp(
            1, QStringLiteral("battery_charging"), state == Discharging ? QStringLiteral("0") : QStringLiteral("1"));
    }

    double percentage = propertyValue(m_batteryDevice->call(QStringLiteral("Get"),
                                                            QLatin1String(kUPowerDeviceInterface),
                                                            QStringLiteral("Percentage")))
                            .toDouble(&ok);
    if (!ok)
        percentage = 100;
    if (percentage != m_lastBatteryPercentage) {
        m_lastBatteryPercentage = percentage;
        emit SignalManager::Instance()->requestSetSystemProp(1, QStringLiteral("battery_percent"),
                                                             QString::number(percentage, 'g', 6));
    }
}
