/*
 * Builds and runs the display bridge's hub. The constructor registers the types that queued
 * signals carry, calls setUp and arranges for the grabber to be stopped when the process ends.
 * setUp resolves the user and container, stops and prepares the container, and opens the socket
 * folder. It then brings up each part in a fixed order: input manager, display sizes, control and
 * virtual-display sockets, the grab, control and property threads, input platform, composer,
 * runtime, display-control server and renderer. Each step is wrapped in guardedCall, so a failure
 * only leaves that part out, and later steps read fields that earlier ones set. The slots turn
 * socket requests into input events, app closes, wakeups and property writes.
 */
#include "InteractCommunicator.h"

#include "AppstreamStartup.h"
#include "ContainerStopWatcher.h"
#include "Daemon.h"
#include "DisplayControlCallbacks.h"
#include "FrameLinkLoader.h"
#include "GrabberHelper.h"
#include "GuardedCall.h"
#include "NoFollow.h"
#include "PeerRule.h"
#include "PropTcpServer.h"
#include "Renderer.h"
#include "ScreenGrab.h"
#include "SignalManager.h"
#include "SocketManager.h"
#include "SysLog.h"
#include "UserIdentity.h"
#include "VirtualDisplaySocketManager.h"
#include "vexa/graphics/LayerComposer.h"
#include "vexa/graphics/SingleWindowComposerStrategy.h"
#include "vexa/input/EventData.h"
#include "vexa/input/InputEventSynthesis.h"
#include "vexa/input/Manager.h"
#include "vexa/input/SingleWindowManager.h"
#include "vexa/input/VexaPlatform.h"
#include "vexa/runtime.h"
#include "vexa/system_configuration.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTextCodec>

#include <boost/format.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa::appstream {

// Set by the first getInstance call and never reset here, so later calls return the same hub
// whatever reforked they pass.
InteractCommunicator *InteractCommunicator::s_instance = nullptr;

namespace {

// Fallback sizes that parseDisplayInformation uses: 540 x 960 for the window and 1920 x 1080 for
// the physical display.
constexpr int kDefaultWindowWidth = 540;
constexpr int kDefaultWindowHeight = 960;
constexpr int kDefaultPhysicalWidth = 1920;
constexpr int kDefaultPhysicalHeight = 1080;

// Reads and stops the global helper while holding g_grabberMutex; the 100 ms pause follows after
// the lock has been dropped.
void stopScreenGrabber()
{
    {
        std::lock_guard<std::mutex> lock(g_grabberMutex);
        if (g_grabberHelper)
            g_grabberHelper->stopGrab();
    }
    usleep(100000);
}

} // namespace

// The hub is created, and fully set up by its constructor, on the first call only; reforked has an
// effect only in that call.
InteractCommunicator *InteractCommunicator::getInstance(bool reforked)
{
    if (!s_instance) {
        auto *hub = new InteractCommunicator(reforked);
        s_instance = hub;
    }
    return s_instance;
}

InteractCommunicator::InteractCommunicator(bool reforked)
    : QObject(nullptr)
    , m_runtime(vexa::appstream::Runtime::create(8))
    , m_reforked(reforked)
{
    // EventData, its list and SkinKeycodeControlBuffer are passed as arguments of queued
    // connections between threads, which Qt can do only for registered meta types; they are
    // registered before setUp makes those connections.
    qRegisterMetaType<EventData>("EventData");
    qRegisterMetaType<QList<EventData>>("QList<EventData>");
    qRegisterMetaType<SkinKeycodeControlBuffer>("SkinKeycodeControlBuffer");

    setUp();

    // atexit covers an ending through exit(); the registration below covers the daemon's own
    // ending, which skips static destructors.
    atexit(stopScreenGrabber);
    // The socket threads are detached and still running when the bridge
    // ends: it leaves without static destructors, the grabber stopped first.
    vexa::Daemon::atEndProcess(stopScreenGrabber);
}

InteractCommunicator::~InteractCommunicator()
{
    stopFrameLinkServer();
    delete m_socketManager;
    delete m_virtualDisplayManager;
    delete m_propServer;
}

void InteractCommunicator::setUp()
{
    // An empty name means no user was found for the uid; the hub then stays without a user and
    // hasUser() reports false.
    const QString user = vexa::UserIdentity::getUserName();
    if (user.isEmpty()) {
        fputs(kUnknownUserLine, stderr);
        vexa::SysLog::log(LOG_ERR, "InteractCommunicator: User name doesn't match uid.");
        // Nothing is set up; main ends the worker.
        return;
    }
    m_userName = user;
    m_uid = static_cast<int>(getuid());
    const QByteArray container = vexa::UserIdentity::containerName(QString::number(m_uid), m_userName).toUtf8();

    // A worker that has been started again first stops the container a previous run may have left,
    // then prepares it afresh.
    if (m_reforked) {
        vexa::SysLog::log(LOG_DEBUG, "StopContainer %s, Maybe an exception was sent previous time",
                          container.constData());
        m_client.StopContainer(m_userName, m_uid);
    }
    m_client.Prepare(m_userName, m_uid);

    // Queued even though sender and receiver are the same object: an emit from any thread then
    // runs onRequestSetProp on the hub's thread, where the property table lives.
    connect(this, &InteractCommunicator::requestSetProp, this, &InteractCommunicator::onRequestSetProp,
            Qt::QueuedConnection);
    // onShutDown is told of container stops and filters out every container but its own.
    vexa::ContainerStopWatcher::connect(this, SLOT(onShutDown(QString)));

    const QString socketDirectory =
        vexa::UserIdentity::containerSocketsPath(QString::number(m_uid), m_userName);
    // The folder is the container's to change: it is reached by the walk and
    // held by its handle, and one that is a link (to the user's files, say)
    // is refused like a missing one, so that nothing is removed or
    // published wherever it leads.
    vexa::UniqueFd folder(vexa::nofollow::openSocketFolder(socketDirectory.toStdString()));
    // folder.error() holds a negated errno, so the sign is flipped before matching; ENOENT and
    // ENOTDIR both count as a missing folder. On any failure m_socketDirectory stays empty and
    // none of the later parts are built.
    if (!folder.valid()) {
        const int error = -folder.error();
        const QByteArray path = socketDirectory.toUtf8();
        if (error == ENOENT || error == ENOTDIR)
            vexa::SysLog::log(LOG_ERR, "InteractCommunicator: Socket directory of container doesn't exist: %s.",
                              path.constData());
        else if (error == ELOOP)
            vexa::SysLog::log(LOG_ERR,
                              "InteractCommunicator: Socket directory of container is a symbolic link: %s. No socket "
                              "is published.",
                              path.constData());
        else
            vexa::SysLog::log(LOG_ERR,
                              "InteractCommunicator: Socket directory of container cannot be opened: %s (%s). No "
                              "socket is published.",
                              path.constData(), strerror(error));
        return;
    }
    vexa::warnIfSocketFolderOpen(socketDirectory.toStdString());
    m_socketFolder = std::move(folder);
    m_socketDirectory = socketDirectory;
    // The process-wide configuration gets the same folder path that the socket servers below are
    // given.
    vexa::appstream::SystemConfiguration::instance().set_socket_directory(socketDirectory.toStdString());
    // Each part of the bridge that fails to come up is logged and left out;
    // the others still serve the container.
    guardedCall("InteractCommunicator: input manager", [this] { createInputManager(); });

    // If loading throws, the sizes stay 0 and the rect below becomes 0 x 0. The rect must be set
    // before createInputPlatform, which reads it.
    guardedCall("InteractCommunicator: display information", [this] { loadDisplayInformation(); });
    m_windowRect = Rect{0, 0, m_windowWidth, m_windowHeight};
    setDisplayControlWindowSize(m_windowWidth, m_windowHeight);

    vexa::SysLog::log(LOG_DEBUG, "InteractCommunicator: Create control server socket.");
    guardedCall("InteractCommunicator: control server", [this] { createControlSocket(); });
    guardedCall("InteractCommunicator: virtual displays", [this] { createVirtualDisplays(); });

    vexa::SysLog::log(LOG_DEBUG, "InteractCommunicator: Start screen grab thread.");
    // Runs after loadDisplayInformation because the grab thread is given the display type loaded
    // there.
    guardedCall("InteractCommunicator: screen grab thread", [this] { startScreenGrab(); });
    vexa::SysLog::log(LOG_DEBUG, "InteractCommunicator: Start bo socket thread.");
    // Does nothing when createControlSocket failed and left m_socketManager null.
    guardedCall("InteractCommunicator: bo socket thread", [this] { startControlSocketThread(); });
    vexa::SysLog::log(LOG_DEBUG, "InteractCommunicator: Start property set thread.");
    guardedCall("InteractCommunicator: property set thread", [this] { startPropertyServer(); });

    vexa::SysLog::log(LOG_DEBUG, "InteractCommunicator: Initialize VexaPlatform.");
    // Needs m_inputManager and m_windowRect from the steps above; a failure leaves m_platform and
    // m_windowManager null.
    guardedCall("InteractCommunicator: input platform", [this] { createInputPlatform(); });
    // The composer receives the window manager and both socket managers; any of them is null if
    // its step failed.
    guardedCall("InteractCommunicator: layer composer", [this] { createComposer(); });
    guardedCall("InteractCommunicator: event runtime", [this] { m_runtime->start(); });

    vexa::SysLog::log(LOG_DEBUG, "InteractCommunicator: Start display control server.");
    guardedCall("InteractCommunicator: display control server", [this] { startDisplayControlServer(); });
    guardedCall("InteractCommunicator: renderer", [this] { startRenderer(); });
}

// The bytes are decoded with the locale's codec and re-encoded as UTF-8 before parsing. The keys
// are flat names containing dots, not nested objects. Example: for {"window_display.width": 720}
// the height is missing and reads 0, so both window sizes fall back to 540 x 960 together; the
// missing physical sizes become 1920 x 1080.
InteractCommunicator::DisplayInformation InteractCommunicator::parseDisplayInformation(const QByteArray &text)
{
    DisplayInformation info;
    QJsonParseError error;
    const QJsonDocument document =
        QJsonDocument::fromJson(QTextCodec::codecForLocale()->toUnicode(text).toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        info.windowWidth = kDefaultWindowWidth;
        info.windowHeight = kDefaultWindowHeight;
        info.physicalWidth = kDefaultPhysicalWidth;
        info.physicalHeight = kDefaultPhysicalHeight;
        return info;
    }
    // A document that parses but is not an object yields an empty object here, so every size reads
    // 0 and takes its default.
    const QJsonObject object = document.object();
    info.windowWidth = object.value(QStringLiteral("window_display.width")).toInt();
    info.windowHeight = object.value(QStringLiteral("window_display.height")).toInt();
    info.physicalWidth = object.value(QStringLiteral("physical_display.width")).toInt();
    info.physicalHeight = object.value(QStringLiteral("physical_display.height")).toInt();
    // When the key is absent, displayType stays a null string, and loadDisplayInformation then
    // keeps its earlier value.
    if (object.contains(QStringLiteral("display_type")))
        info.displayType = object.value(QStringLiteral("display_type")).toString();

    if (info.physicalWidth < 1 || info.physicalHeight < 1) {
        info.physicalWidth = kDefaultPhysicalWidth;
        info.physicalHeight = kDefaultPhysicalHeight;
    }
    if (info.windowWidth < 1 || info.windowHeight < 1) {
        info.windowWidth = kDefaultWindowWidth;
        info.windowHeight = kDefaultWindowHeight;
    }
    return info;
}

void InteractCommunicator::loadDisplayInformation()
{
    QString text;
    // Asks the manager up to 11 times, 100 ms apart (about one second of waiting at most), and
    // stops at the first non-empty answer; if every answer is empty, the empty text goes to the
    // parser.
    for (int call = 0; call < 11; ++call) {
        if (call > 0)
            usleep(100000);
        text = m_client.getDisplayInformation();
        if (!text.isEmpty())
            break;
    }
    // toLocal8Bit here and the parser's decoding with the locale codec undo each other for any
    // text the locale can encode.
    const DisplayInformation info = parseDisplayInformation(text.toLocal8Bit());
    m_windowWidth = info.windowWidth;
    m_windowHeight = info.windowHeight;
    m_physicalWidth = info.physicalWidth;
    m_physicalHeight = info.physicalHeight;
    if (!info.displayType.isNull())
        m_displayType = info.displayType;
}

void InteractCommunicator::createInputManager()
{
    m_inputManager = std::make_shared<vexa::appstream::input::Manager>(m_runtime);
}

void InteractCommunicator::createControlSocket()
{
    m_socketManager = new SocketManager(m_socketDirectory, this);
    connect(m_socketManager, &SocketManager::requestSendMouseEvent, this,
            &InteractCommunicator::onMouseEventHandler, Qt::QueuedConnection);
    connect(m_socketManager, &SocketManager::requestWakeupWindow, this,
            &InteractCommunicator::onRequestWakeupWindowHandler, Qt::QueuedConnection);
}

void InteractCommunicator::createVirtualDisplays()
{
    m_virtualDisplayManager = new VirtualDisplaySocketManager(m_socketDirectory, this);
    connect(m_virtualDisplayManager, &VirtualDisplaySocketManager::requestSendMouseEvent, this,
            &InteractCommunicator::onMouseEventHandler, Qt::QueuedConnection);
    connect(m_virtualDisplayManager, &VirtualDisplaySocketManager::requestSendKeyboardEvent, this,
            &InteractCommunicator::onKeyboardEventHandler, Qt::QueuedConnection);
    connect(m_virtualDisplayManager, &VirtualDisplaySocketManager::requestCloseAndroidApp, this,
            &InteractCommunicator::onCloseAndroidApp, Qt::QueuedConnection);
    m_virtualDisplayManager->run();
}

void InteractCommunicator::startScreenGrab()
{
    // The grab thread calls the manager from its own thread: it gets a
    // client of its own, which lives as long as that detached thread.
    m_screenGrabThread = std::thread(runScreenGrab, m_displayType.toStdString(), new vexa::appstream::DBusClient);
    m_screenGrabThread.detach();
}

void InteractCommunicator::startControlSocketThread()
{
    if (!m_socketManager)
        return;
    m_frontControlThread = std::thread(runFrontControlServer, m_socketManager);
    m_frontControlThread.detach();
}

void InteractCommunicator::startPropertyServer()
{
    m_propServer = new PropTcpServer(m_socketDirectory, this);
    connect(m_propServer, &PropTcpServer::setPropRequest, this, &InteractCommunicator::onSetPropHandler,
            Qt::QueuedConnection);
    m_propThread = std::thread(runSetPropServer, m_propServer);
    m_propThread.detach();
}

void InteractCommunicator::createInputPlatform()
{
    // Both objects stay under unique_ptr until initWindow returns. If it throws, both are freed
    // before guardedCall catches the exception, and m_platform and m_windowManager stay null.
    auto platform = std::make_unique<VexaPlatform>(m_inputManager, m_windowRect);
    auto windowManager = std::make_unique<SingleWindowManager>(platform.get());
    platform->setWindowManager(windowManager.get());
    windowManager->initWindow();
    m_platform = platform.release();
    m_windowManager = windowManager.release();
}

void InteractCommunicator::createComposer()
{
    m_composerStrategy = std::make_shared<vexa::appstream::graphics::SingleWindowComposerStrategy>(m_windowManager);
    m_layerComposer = std::make_shared<vexa::appstream::graphics::LayerComposer>(m_composerStrategy, m_socketManager,
                                                                      m_virtualDisplayManager);
    setDisplayControlComposer(m_layerComposer);
}

void InteractCommunicator::startDisplayControlServer()
{
    // Each of the three library steps returns 0 on success; any failure logs, returns, and leaves
    // m_callbacks null.
    if (loadFrameLink() != 0) {
        vexa::SysLog::log(LOG_ERR, "InteractCommunicator: Failed to initialize display control server.");
        return;
    }
    // The library binds by path: it is handed one through the folder's
    // handle, so that the socket lands in the folder walked to at start even
    // if a link takes its place meanwhile.
    char bindPath[256];
    // Example: with the folder held as fd 7, the library receives /proc/self/fd/7/display-control,
    // which fits easily within the 256-byte buffer.
    const std::string path = (boost::format("/proc/self/fd/%d/display-control") % m_socketFolder.get()).str();
    snprintf(bindPath, sizeof bindPath, "%s", path.c_str());
    if (setFrameLinkBindPath(bindPath) != 0) {
        vexa::SysLog::log(LOG_ERR, "InteractCommunicator: Failed to set bind path for display control server.");
        return;
    }
    if (startFrameLink() != 0) {
        vexa::SysLog::log(LOG_ERR, "InteractCommunicator: Failed to start display control server.");
        return;
    }
    // The callbacks are filled in only when the library hands back a decoder table.
    m_callbacks = frameLinkDecoderInstance();
    if (m_callbacks)
        fillDisplayControlCallbacks(m_callbacks);
    // The container's side runs under other user ids, so the socket is open
    // to all. It is changed only when it is a socket, never through a link;
    // its folder is the container daemon's and is never widened by us.
    struct stat status;
    if (fstatat(m_socketFolder.get(), "display-control", &status, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISSOCK(status.st_mode))
        fchmodat(m_socketFolder.get(), "display-control", 0777, AT_SYMLINK_NOFOLLOW);
}

void InteractCommunicator::startRenderer()
{
    appstream::startRenderer(m_windowWidth, m_windowHeight);
}

// The hook captures the platform pointer as it is at this moment; a null Sink makes the property
// table only store values.
PropertyTable::Sink InteractCommunicator::propertySink()
{
    if (!m_platform)
        return nullptr;
    return [platform = m_platform](const QString &key, const QString &value) {
        platform->setProp(key.toUtf8().toStdString(), value.toUtf8().toStdString());
    };
}

// Nothing is emitted when buildTouchEvents returns no batch for the given type and position.
void InteractCommunicator::onMouseEventHandler(int mouse_type, int x, int y, int m_slot)
{
    guardedCall("InteractCommunicator: onMouseEventHandler", [&] {
        if (auto batch = vexa::appstream::input::buildTouchEvents(mouse_type, x, y, m_slot))
            emit SignalManager::getInstance()->sendEventData(batch->events, batch->isTouch, 0, batch->eventType);
    });
}

void InteractCommunicator::onKeyboardEventHandler(int eventType, SkinKeycodeControlBuffer keycodeData)
{
    guardedCall("InteractCommunicator: onKeyboardEventHandler", [&] {
        emit SignalManager::getInstance()->sendEventData(vexa::appstream::input::buildKeyEvents(keycodeData), false, 0,
                                                         eventType);
    });
}

void InteractCommunicator::onCloseAndroidApp(int id)
{
    guardedCall("InteractCommunicator: onCloseAndroidApp", [&] { m_client.closeAppById(id); });
}

void InteractCommunicator::onRequestWakeupWindowHandler()
{
    guardedCall("InteractCommunicator: onRequestWakeupWindowHandler", [&] {
        // Without a platform, or when the limiter refuses, the request is dropped without a log.
        if (m_platform && m_wakeups.allow())
            m_platform->wakeupWindow();
    });
}

void InteractCommunicator::onSetPropHandler(QString key, QString value)
{
    // The sink is rebuilt on each call, so a platform created later is picked up. Until
    // onRequestSetProp has run, the value is only stored.
    guardedCall("InteractCommunicator: onSetPropHandler", [&] { m_props.set(key, value, propertySink()); });
}

void InteractCommunicator::onRequestSetProp()
{
    // Replays the whole table to the platform in key order and switches forwarding on, so later
    // onSetPropHandler calls forward at once. Without a platform nothing is replayed, but
    // forwarding is still switched on.
    guardedCall("InteractCommunicator: onRequestSetProp", [&] { m_props.forwardAll(propertySink()); });
}

void InteractCommunicator::onShutDown(QString container)
{
    // A stop of any other container is ignored.
    if (!vexa::ContainerStopWatcher::isOwnContainer(container))
        return;
    vexa::SysLog::log(LOG_INFO, "[InteractCommunicator][onShutDown]");
    vexa::Daemon::end(vexa::Ending::ContainerStopped);
}

void InteractCommunicator::start()
{
}

void InteractCommunicator::stop()
{
    vexa::SysLog::log(LOG_INFO, "[InteractCommunicator][stop]");
    // The process ends once the caller's reply is out.
    vexa::Daemon::afterReply(this, [] { vexa::Daemon::end(vexa::Ending::StopRequested); });
}

} // namespace vexa::appstream
