#include "VirtualDisplaySocketManager.h"

#include "AppstreamLogTexts.h"
#include "ControlSocket.h"
#include "GuardedCall.h"
#include "Renderer.h"
#include "SysLog.h"
#include "UniqueFd.h"
#include "UnixSocket.h"
#include "UserIdentity.h"
#include "VirtualDisplaySocket.h"

#include "wire/ControlRecords.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vexa::appstream {

using vexa::wire::WindowControlRecord;
using vexa::wire::decodeWindowControlRecord;
using vexa::wire::decodeSkinKeycodeControlBuffer;

namespace {

constexpr int kMaxEvents = 128;
// A window-control client that stops half-way through a record would hold up
// every other display; the rest of a record must come within this time.
constexpr int kRecordTimeoutMs = 3000;
// Answers to window-control clients and posts to display sockets give up
// after this long, as the display-control library's threads and the main
// thread post too.
constexpr int kPeerTimeoutMs = 3000;
constexpr auto kPollBackoff = std::chrono::milliseconds(100);
// Window-control clients served at once; each holds a descriptor.
constexpr int kMaxClients = 64;

} // namespace

using vexa::UniqueFd;
namespace unixsocket = vexa::unixsocket;

VirtualDisplaySocketManager::VirtualDisplaySocketManager(const QString &socketDirectory, QObject *parent)
    : QObject(parent)
    , m_socketDirectory(socketDirectory)
    , m_userName(vexa::UserIdentity::getUserName())
    , m_uid(static_cast<int>(getuid()))
{
    qRegisterMetaType<SkinKeycodeControlBuffer>("SkinKeycodeControlBuffer");
    m_wakeFd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    m_epollFd.reset(epoll_create1(EPOLL_CLOEXEC));
    if (!m_epollFd.valid()) {
        vexa::SysLog::log(LOG_ERR, "VirtualDisplaySocketManager: Failed to create epoll fd.");
        return;
    }
    m_events.reset(new (std::nothrow) epoll_event[kMaxEvents]);
    if (!m_events)
        vexa::SysLog::log(LOG_ERR, "VirtualDisplaySocketManager: Failed to allocate epoll events.");
    const QString service = QStringLiteral("cn.olvexos.Vexa.Manager");
    const QString path = QStringLiteral("/cn/olvexos/Vexa/Manager");
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.connect(service, path, service, QStringLiteral("alertMessage"), this,
                SLOT(onFocusWindowIdSet(QString, QString)));
    bus.connect(service, path, service, QStringLiteral("sigAppResumed"), this, SLOT(onAppResumed(int, QString)));
}

VirtualDisplaySocketManager::~VirtualDisplaySocketManager()
{
    m_stopping = true;
    if (m_wakeFd.valid()) {
        const uint64_t one = 1;
        ssize_t ignored = write(m_wakeFd.get(), &one, sizeof(one));
        (void)ignored;
    }
    if (m_thread.joinable())
        m_thread.join();
    for (int fd : qAsConst(m_clients))
        UniqueFd(fd).reset();
    m_listenFd.reset();
    m_epollFd.reset();
    m_wakeFd.reset();
    qDeleteAll(m_displaySockets);
}

void VirtualDisplaySocketManager::run()
{
    vexa::SysLog::log(LOG_DEBUG, appstream::logtext::kVirtualDisplaysRunning);
    if (initServer(QStringLiteral("vexa_window_control")) < 0) {
        vexa::SysLog::log(LOG_ERR, "VirtualDisplaySocketManager: Failed to initialize server.");
        return;
    }
    m_thread = std::thread(&VirtualDisplaySocketManager::doRun, this);
}

int VirtualDisplaySocketManager::initServer(const QString &name)
{
    vexa::SysLog::log(LOG_DEBUG, "VirtualDisplaySocketManager: Initialize server.");
    const QByteArray path = QStringLiteral("%1/%2").arg(m_socketDirectory, name).toUtf8();
    m_listenFd.reset(initListenServer(path));
    return m_listenFd.get();
}

int VirtualDisplaySocketManager::initListenServer(const QByteArray &path)
{
    vexa::SysLog::log(LOG_DEBUG, "VirtualDisplaySocketManager: Initialize listen server.");
    UniqueFd fd(unixsocket::openSocket(SOCK_STREAM));
    if (!fd.valid()) {
        const int error = -fd.get();
        fprintf(stderr, "VirtualDisplaySocketManager: Failed to create listen socket\n");
        vexa::SysLog::log(LOG_ERR, "VirtualDisplaySocketManager: Failed to create listen socket (%s).", strerror(error));
        return -1;
    }
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0)
        vexa::SysLog::log(LOG_WARNING, "VirtualDisplaySocketManager: Failed to get file status flag for listen socket.");
    else if (fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0)
        vexa::SysLog::log(LOG_WARNING, "VirtualDisplaySocketManager: Failed to set file status flag for listen socket.");

    // A cut path would bind another file than the one clients look for: a
    // path that does not fit is refused.
    if (const int error = unixsocket::bindPath(fd.get(), path.constData(), unixsocket::Stale::RemoveAnything)) {
        fprintf(stderr, "VirtualDisplaySocketManager: Failed to bind listen socket.\n");
        vexa::SysLog::log(LOG_ERR, "VirtualDisplaySocketManager: Failed to bind listen socket (%s).", strerror(-error));
        errno = -error;
        return -1;
    }
    unixsocket::setMode(path.constData(), 0777);
    if (const int error = unixsocket::listenSocket(fd.get(), 64)) {
        fprintf(stderr, "VirtualDisplaySocketManager: Failed to listen.\n");
        vexa::SysLog::log(LOG_ERR, "VirtualDisplaySocketManager: Failed to listen (%s).", strerror(-error));
        errno = -error;
        return -1;
    }
    return fd.release();
}

void VirtualDisplaySocketManager::doRun()
{
    vexa::SysLog::log(LOG_DEBUG, "VirtualDisplaySocketManager: doRun().");
    if (!m_listenFd.valid() || !m_epollFd.valid() || !m_events)
        return;
    epoll_event listenEvent{};
    listenEvent.events = EPOLLIN;
    listenEvent.data.fd = m_listenFd.get();
    epoll_ctl(m_epollFd.get(), EPOLL_CTL_ADD, m_listenFd.get(), &listenEvent);

    if (m_wakeFd.valid()) {
        epoll_event wakeEvent{};
        wakeEvent.events = EPOLLIN;
        wakeEvent.data.fd = m_wakeFd.get();
        epoll_ctl(m_epollFd.get(), EPOLL_CTL_ADD, m_wakeFd.get(), &wakeEvent);
    }

    while (!m_stopping) {
        const int count = epoll_wait(m_epollFd.get(), m_events.get(), kMaxEvents, acceptPauseLeftMs());
        resumeAcceptingWhenDue();
        if (count <= 0) {
            if (count < 0 && errno != EINTR)
                std::this_thread::sleep_for(kPollBackoff);
            continue;
        }
        for (int i = 0; i < count && !m_stopping; ++i) {
            const epoll_event event = m_events[i];
            const int fd = event.data.fd;
            if (fd == m_wakeFd.get())
                return;
            // A record that cannot be carried out drops its client; the
            // others are served on.
            if (!guardedCall("VirtualDisplaySocketManager: window-control event", [&] { handleEvent(event); })
                && m_clients.contains(fd))
                guardedCall("VirtualDisplaySocketManager: window-control client", [&] { dropClient(fd); });
        }
    }
}

void VirtualDisplaySocketManager::handleEvent(const epoll_event &event)
{
    const int fd = event.data.fd;
    const bool readable = event.events & EPOLLIN;
    if (fd != m_listenFd.get() && (event.events & (EPOLLERR | EPOLLHUP))) {
        // Records a client sent just before it hung up are still read; the
        // hang-up itself is seen once nothing is left to read.
        int pending = 0;
        if (!readable || ioctl(fd, FIONREAD, &pending) != 0 || pending == 0) {
            vexa::SysLog::log(LOG_WARNING, appstream::logtext::kWindowControlClientTrouble);
            dropClient(fd);
            return;
        }
    }
    if (!readable)
        return;
    if (fd == m_listenFd.get()) {
        vexa::SysLog::log(LOG_DEBUG, appstream::logtext::kWindowControlClient);
        const int client = server_accept(m_listenFd.get());
        if (client < 0) {
            const int error = errno;
            // A peer that gave up before we took it is not our fault.
            if (!unixsocket::acceptErrorPasses(error))
                pauseAccepting(error);
            return;
        }
        m_acceptFailing = false;
        if (m_clients.size() >= kMaxClients) {
            vexa::SysLog::log(LOG_ERR, appstream::logtext::kTooManyWindowControlClients,
                   kMaxClients);
            UniqueFd(client).reset();
            return;
        }
        vexa::SysLog::log(LOG_DEBUG, "VirtualDisplaySocketManager: New client comes.");
        vexa::appstream::set_socket_timeouts(client, kPeerTimeoutMs, 0);
        epoll_event clientEvent{};
        clientEvent.events = EPOLLIN;
        clientEvent.data.fd = client;
        epoll_ctl(m_epollFd.get(), EPOLL_CTL_ADD, client, &clientEvent);
        m_clients.insert(client);
    } else if (m_clients.contains(fd)) {
        if (controlDataHandle(fd) < 0)
            dropClient(fd);
    }
}

void VirtualDisplaySocketManager::pauseAccepting(int error)
{
    // One line for a run of failures, not ten a second.
    if (!m_acceptFailing)
        vexa::SysLog::log(LOG_ERR, "VirtualDisplaySocketManager: Failed to accept a client (%s).", strerror(error));
    m_acceptFailing = true;
    epoll_event paused{};
    paused.data.fd = m_listenFd.get();
    epoll_ctl(m_epollFd.get(), EPOLL_CTL_MOD, m_listenFd.get(), &paused);
    // A failed accept (no descriptor left, most often) repeats at once on a
    // level-triggered listener: accepting pauses instead.
    m_acceptResume = std::chrono::steady_clock::now() + unixsocket::kAcceptBackoff;
    m_acceptPaused = true;
}

int VirtualDisplaySocketManager::acceptPauseLeftMs() const
{
    if (!m_acceptPaused)
        return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_acceptResume
                                                                            - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(0, left.count() + 1));
}

void VirtualDisplaySocketManager::resumeAcceptingWhenDue()
{
    if (!m_acceptPaused || std::chrono::steady_clock::now() < m_acceptResume)
        return;
    epoll_event listening{};
    listening.events = EPOLLIN;
    listening.data.fd = m_listenFd.get();
    epoll_ctl(m_epollFd.get(), EPOLL_CTL_MOD, m_listenFd.get(), &listening);
    m_acceptPaused = false;
}

void VirtualDisplaySocketManager::dropClient(int fd)
{
    epoll_ctl(m_epollFd.get(), EPOLL_CTL_DEL, fd, nullptr);
    m_clients.remove(fd);
    UniqueFd(fd).reset();
    onClientHangUp(fd);
}

int VirtualDisplaySocketManager::controlDataHandle(int fd)
{
    uint8_t bytes[WindowControlRecord::kSize] = {};
    if (vexa::appstream::read_fully_within(fd, bytes, sizeof(bytes), kRecordTimeoutMs) < 0) {
        vexa::SysLog::log(LOG_ERR, appstream::logtext::kWindowControlReadFailed);
        return -1;
    }
    WindowControlRecord record;
    decodeWindowControlRecord(bytes, sizeof(bytes), &record);
    const quint32 id = record.id;
    const int signedId = static_cast<int>(id);
    int result = 0;

    switch (record.command) {
    case WindowControlRecord::CONTROL_START_APP:
        handleStartApp(fd, record, &result);
        break;
    case WindowControlRecord::CONTROL_FOCUS_RESET:
        if (m_focusedId != signedId)
            m_focusedId = 0;
        break;
    case WindowControlRecord::CONTROL_MOUSE_EVENT:
        if (signedId == m_focusedId)
            emit requestSendMouseEvent(record.i32At(8), record.i32At(12), record.i32At(16), record.i32At(20));
        break;
    case WindowControlRecord::CONTROL_KEYBOARD_EVENT:
        if (signedId == m_focusedId) {
            SkinKeycodeControlBuffer keys{};
            decodeSkinKeycodeControlBuffer(record.bytesAt(8), SkinKeycodeControlBuffer::kWireSize, &keys);
            emit requestSendKeyboardEvent(WindowControlRecord::CONTROL_KEYBOARD_EVENT, keys);
        }
        break;
    case WindowControlRecord::CONTROL_WINDOW_ATTRIBUTES:
        handleWindowAttributes(record);
        break;
    case WindowControlRecord::CONTROL_DELETE_DISPLAY: {
        {
            QMutexLocker locker(&m_mutex);
            if (m_displaySockets.contains(id)) {
                vexa::SysLog::log(LOG_DEBUG, appstream::logtext::kDisplaySocketDeleted, signedId);
                deleteDisplaySocket(id);
                releaseDisplay(id);
            }
        }
        const int32_t answer = 0;
        write_fully(fd, &answer, sizeof(answer));
        break;
    }
    case WindowControlRecord::CONTROL_PREPARE_SHM: {
        const int value = renderer::withEntryPoints([&](const renderer::EntryPoints &renderer) {
            return renderer.prepareShmData
                ? renderer.prepareShmData(signedId, record.u32At(16), record.i32At(32) == 1 ? 1 : 0)
                : -1;
        });
        send_fd(fd, value);
        break;
    }
    case WindowControlRecord::CONTROL_SET_DYNAMIC_SIZE:
        renderer::withEntryPoints([&](const renderer::EntryPoints &renderer) {
            if (renderer.setSupportDynamicSize)
                renderer.setSupportDynamicSize(signedId, record.u32At(8), record.u32At(12), record.u32At(16),
                                               record.u8At(20));
        });
        break;
    default:
        break;
    }
    return result;
}

void VirtualDisplaySocketManager::handleStartApp(int fd, const WindowControlRecord &record, int *result)
{
    const quint32 id = record.id;
    const std::string name = record.startName();
    vexa::SysLog::log(LOG_DEBUG, "VrtualDisplaySocketManager: CONTROL_START_APP from client with id %u.", id);
    QMutexLocker locker(&m_mutex);
    const auto geometry = m_geometries.find(id);
    const bool haveGeometry = geometry != m_geometries.end();
    deleteDisplaySocket(id);
    std::unique_ptr<VirtualDisplaySocket> socket = createVirtualDisplaySocket(name, id);
    if (!socket) {
        *result = -1;
        return;
    }
    VirtualDisplaySocket *display = socket.release();
    m_displaySockets.insert(id, display);
    m_clientMap.insert(fd, id);
    if (haveGeometry) {
        const DisplayGeometry &g = geometry->second;
        if (display->postVirtualDisplay(g.g1, g.g2, g.g3, g.g4, g.g5, g.g6, g.status) < 0)
            vexa::SysLog::log(LOG_DEBUG, "VirtualDisplaySocketManager: CONTROL_START_APP postVirtualDisplay failed with id %u.",
                              id);
    }
}

void VirtualDisplaySocketManager::handleWindowAttributes(const WindowControlRecord &record)
{
    const int id = static_cast<int>(record.id);
    const int64_t value = record.i64At(8);
    const int32_t a = record.i32At(20);
    const int32_t b = record.i32At(24);
    const int32_t c = record.i32At(28);
    const bool flag = record.u32At(32) == 1;

    QMutexLocker locker(&m_mutex);
    bool changed = true;
    auto found = m_attributes.find(id);
    if (found == m_attributes.end()) {
        m_attributes[id] = WindowAttributes{value, a, b, c, 0};
    } else if (found->second.value == value && found->second.a == a && found->second.b == b
               && found->second.c == c) {
        changed = false;
    } else {
        found->second.value = value;
        found->second.a = a;
        found->second.b = b;
        found->second.c = c;
    }
    if (!changed && !flag)
        return;
    if (!m_displaySockets.contains(record.id))
        return;
    renderer::withEntryPoints([&](const renderer::EntryPoints &renderer) {
        if (renderer.updateWindowAttri)
            renderer.updateWindowAttri(id, value, record.u32At(16), a, b, c, flag ? 1 : 0);
    });
}

void VirtualDisplaySocketManager::onClientHangUp(int fd)
{
    QMutexLocker locker(&m_mutex);
    const auto found = m_clientMap.constFind(fd);
    if (found != m_clientMap.constEnd() && found.value() != 0) {
        const quint32 id = found.value();
        vexa::SysLog::log(LOG_DEBUG, "VirtualDisplaySocketManager: Id %d found for client fd %d", static_cast<int>(id), fd);
        if (m_displaySockets.contains(id)) {
            vexa::SysLog::log(LOG_DEBUG, "VirtualDisplaySocketManager: display socket found for id %d", static_cast<int>(id));
            deleteDisplaySocket(id);
            releaseDisplay(id);
        }
    }
    m_clientMap.remove(fd);
}

void VirtualDisplaySocketManager::deleteDisplaySocket(quint32 id)
{
    QMutexLocker locker(&m_mutex);
    delete m_displaySockets.take(id);
}

bool VirtualDisplaySocketManager::closeAppAllowed()
{
    if (m_closeFlagGone)
        return true;
    const QByteArray home = qgetenv("HOME");
    const QString flag = home.isEmpty()
        ? QString()
        : QString::fromLocal8Bit(home) + QStringLiteral("/.config/vexa/no_close_android_app");
    if (!flag.isEmpty() && QFileInfo::exists(flag))
        return false;
    m_closeFlagGone = true;
    return true;
}

void VirtualDisplaySocketManager::releaseDisplay(quint32 id)
{
    QMutexLocker locker(&m_mutex);
    const int signedId = static_cast<int>(id);
    renderer::withEntryPoints([signedId](const renderer::EntryPoints &renderer) {
        if (renderer.deleteWindowAttri)
            renderer.deleteWindowAttri(signedId);
    });
    m_attributes.erase(signedId);
    m_geometries.erase(id);
    if (closeAppAllowed())
        emit requestCloseAndroidApp(signedId);
}

void VirtualDisplaySocketManager::submitVirtualDisplay(const std::string &, int id, int g1, int g2, int g3, int g4,
                                                       int g5, int g6)
{
    const quint32 key = static_cast<quint32>(id);
    QMutexLocker locker(&m_mutex);
    DisplayGeometry &geometry = m_geometries[key];
    geometry.g1 = g1;
    geometry.g2 = g2;
    geometry.g3 = g3;
    geometry.g4 = g4;
    geometry.g5 = g5;
    geometry.g6 = g6;
    VirtualDisplaySocket *display = m_displaySockets.value(key, nullptr);
    if (!display)
        return;
    if (display->postVirtualDisplay(g1, g2, g3, g4, g5, g6, geometry.status) < 0) {
        deleteDisplaySocket(key);
        releaseDisplay(key);
        vexa::SysLog::log(LOG_DEBUG, "VirtualDisplaySocketManager: submitVirtualDisplay delete id %u.", key);
    }
}

void VirtualDisplaySocketManager::submitVirtualDisplayAppStatus(int id, int status)
{
    const quint32 key = static_cast<quint32>(id);
    QMutexLocker locker(&m_mutex);
    auto found = m_geometries.find(key);
    if (found == m_geometries.end()) {
        DisplayGeometry geometry;
        geometry.status = status;
        m_geometries[key] = geometry;
        return;
    }
    found->second.status = status;
    const DisplayGeometry g = found->second;
    VirtualDisplaySocket *display = m_displaySockets.value(key, nullptr);
    if (!display)
        return;
    if (display->postVirtualDisplay(g.g1, g.g2, g.g3, g.g4, g.g5, g.g6, g.status) < 0) {
        deleteDisplaySocket(key);
        releaseDisplay(key);
        vexa::SysLog::log(LOG_DEBUG, "VirtualDisplaySocketManager: submitVirtualDisplayAppStatus delete id %u.", key);
    }
}

void VirtualDisplaySocketManager::onAppResumed(int id, QString)
{
    guardedCall("VirtualDisplaySocketManager: onAppResumed", [&] { submitVirtualDisplayAppStatus(id, 1); });
}

void VirtualDisplaySocketManager::onFocusWindowIdSet(QString title, QString message)
{
    guardedCall("VirtualDisplaySocketManager: onFocusWindowIdSet", [&] { setFocusFromMessage(title, message); });
}

void VirtualDisplaySocketManager::setFocusFromMessage(const QString &title, const QString &message)
{
    if (title != QLatin1String("focus_window"))
        return;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(message.toLocal8Bit(), &error);
    if (error.error != QJsonParseError::NoError) {
        vexa::SysLog::log(LOG_WARNING, "VirtualDisplaySocketManager: Failed to parse json from dbus signal.");
        return;
    }
    const QJsonObject object = document.object();
    if (object.contains(QStringLiteral("winId")))
        m_focusedId = object.value(QStringLiteral("winId")).toInt();
}

std::unique_ptr<VirtualDisplaySocket> VirtualDisplaySocketManager::createVirtualDisplaySocket(const std::string &name,
                                                                                             quint32 id)
{
    vexa::SysLog::log(LOG_DEBUG, "VirtualDisplaySocketManager: Create socket for virtual display client with id %u.", id);
    vexa::SysLog::log(LOG_DEBUG, "VirtualDisplaySocketManager: Connect to virtual display client with id %u.", id);
    const auto failed = [id]() {
        vexa::SysLog::log(LOG_ERR, appstream::logtext::kDisplaySocketFailed, id);
        return std::unique_ptr<VirtualDisplaySocket>();
    };
    UniqueFd fd(unixsocket::openSocket(SOCK_STREAM));
    if (!fd.valid()) {
        vexa::SysLog::log(LOG_ERR, "VirtualDisplaySocketManager: Failed to create virtual display client socket with id %u.", id);
        return failed();
    }
    // Set before connect: a display server whose backlog is full would
    // otherwise block the connect, with the mutex held, without end.
    vexa::appstream::set_socket_timeouts(fd.get(), kPeerTimeoutMs, kPeerTimeoutMs);
    // The display's socket is the container's, in its socket folder: reached
    // there without following a link, and only when it is a socket.
    const std::string socketName = "vexa_front_virtualDisplay_" + std::to_string(id);
    if (vexa::appstream::connect_in_socket_folder(fd.get(), m_socketDirectory.toStdString(), socketName) != 0) {
        if (errno == ELOOP || errno == ENOTSOCK)
            vexa::SysLog::log(LOG_ERR, appstream::logtext::kDisplaySocketRefused,
                              m_socketDirectory.toUtf8().constData(), socketName.c_str(), id,
                              errno == ELOOP ? appstream::logtext::kASymbolicLink : appstream::logtext::kNotASocket);
        vexa::SysLog::log(LOG_ERR, appstream::logtext::kDisplaySocketConnectFailed, id);
        fd.reset();
        return failed();
    }
    return std::make_unique<VirtualDisplaySocket>(fd.release(), name, id);
}

} // namespace vexa::appstream
