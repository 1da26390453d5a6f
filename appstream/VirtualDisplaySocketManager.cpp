/*
 * Serves the window-control clients' fixed-size records through a RecordServer on one thread, and
 * on a second thread moves each display's geometry posts to that display's own socket.
 * handleRecord dispatches each record: a start connects a VirtualDisplaySocket and posts any
 * geometry already known; mouse and keyboard records become signals only for the focused id; other
 * commands go to renderer entry points. submitVirtualDisplay and submitVirtualDisplayAppStatus
 * store state in m_geometries, queue it on the display's socket and wake the posting thread
 * through an eventfd. The recursive m_mutex guards every per-display table, since both threads and
 * the submitters reach them. A display that hangs up, is deleted or fails a post is released,
 * which clears its tables and may ask to close its application.
 */
#include "VirtualDisplaySocketManager.h"

#include "ControlSocket.h"
#include "GuardedCall.h"
#include "NoFollow.h"
#include "Renderer.h"
#include "FdIo.h"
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
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexa::appstream {

using vexa::wire::WindowControlRecord;
using vexa::wire::decodeWindowControlRecord;
using vexa::wire::decodeSkinKeycodeControlBuffer;

namespace {

// Window-control clients served at once; each holds a descriptor. One
// application display needs one.
constexpr int kMaxClients = 64;
// Displays whose geometry, attributes and socket are kept, each table keyed
// by ids the peers choose. One per application display, and the manager
// starts at most 32 window processes; ids the library reports after their
// display was released linger, and must not fill a long session.
constexpr size_t kMaxDisplays = 256;

} // namespace

using vexa::UniqueFd;
namespace unixsocket = vexa::unixsocket;

// The server is built here but gets no listener until run(). Each record hook decodes exactly
// WindowControlRecord::kSize bytes, so a record is only handled once it has fully arrived.
VirtualDisplaySocketManager::VirtualDisplaySocketManager(const QString &socketDirectory, QObject *parent)
    : QObject(parent)
    , m_socketDirectory(socketDirectory)
    , m_userName(vexa::UserIdentity::getUserName())
    , m_uid(static_cast<int>(getuid()))
{
    // Registering the type lets requestSendKeyboardEvent, which is emitted on the window-control
    // thread, carry the buffer through queued connections.
    qRegisterMetaType<SkinKeycodeControlBuffer>("SkinKeycodeControlBuffer");
    RecordServer::Hooks hooks;
    hooks.record = [this](int fd, const uint8_t *bytes) {
        WindowControlRecord record;
        decodeWindowControlRecord(bytes, WindowControlRecord::kSize, &record);
        // A negative handleRecord result becomes false, and the header says this drops the client.
        // Only a failed start produces one.
        return handleRecord(fd, record) >= 0;
    };
    hooks.lost = [this](int fd, RecordServer::Loss loss) { onClientLost(fd, loss); };
    hooks.acceptFailed = [](int error, unsigned leftOut) {
        vexa::LogThrottle::write(LOG_ERR, leftOut, "VirtualDisplaySocketManager: Failed to accept a client (%s).",
                                 strerror(error));
    };
    hooks.accepting = [] { vexa::SysLog::log(LOG_DEBUG, "VirtualDisplaySocketManager: Accept new client socket."); };
    hooks.accepted = [](int) { vexa::SysLog::log(LOG_DEBUG, "VirtualDisplaySocketManager: New client comes."); };
    // If eventfd fails, m_posterWake stays invalid, wakePoster's writes fail and are ignored, and
    // pumpDisplays falls back to a 100 ms poll timeout.
    m_posterWake.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    m_server = std::make_unique<RecordServer>("vexa_window_control", WindowControlRecord::kSize, kMaxClients,
                                              std::move(hooks));
    // Returning here skips the D-Bus connections below, so neither focus changes nor resumes are
    // received.
    if (!m_server->hasEpoll()) {
        vexa::SysLog::log(LOG_ERR, "VirtualDisplaySocketManager: Failed to create epoll fd.");
        return;
    }
    if (!m_server->hasEvents())
        vexa::SysLog::log(LOG_ERR, "VirtualDisplaySocketManager: Failed to allocate epoll events.");
    const QString service = QStringLiteral("cn.olvexos.Vexa.Manager");
    const QString path = QStringLiteral("/cn/olvexos/Vexa/Manager");
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Each alertMessage carries a title and a JSON text; setFocusFromMessage acts only on the
    // "focus_window" title. Each sigAppResumed posts status 1.
    bus.connect(service, path, service, QStringLiteral("alertMessage"), this,
                SLOT(onFocusWindowIdSet(QString, QString)));
    bus.connect(service, path, service, QStringLiteral("sigAppResumed"), this, SLOT(onAppResumed(int, QString)));
}

// Both threads end before the display sockets are deleted, so no thread can reach a freed
// VirtualDisplaySocket.
VirtualDisplaySocketManager::~VirtualDisplaySocketManager()
{
    // The window-control thread ends first: it reaches the displays below.
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
    m_server.reset();
    // The flag is set before the wake, so the loop sees it once poll returns and leaves.
    m_posterStop = true;
    wakePoster();
    if (m_poster.joinable())
        m_poster.join();
    // m_displaySockets owns its raw pointers; every path that removes one deletes it through
    // deleteDisplaySocket.
    qDeleteAll(m_displaySockets);
}

// If the listener cannot be set up, neither thread starts and the destructor's joins find nothing
// joinable.
void VirtualDisplaySocketManager::run()
{
    vexa::SysLog::log(LOG_DEBUG, "VirtualDisplaySocketManager: Run.");
    if (initServer(QStringLiteral("vexa_window_control")) < 0) {
        vexa::SysLog::log(LOG_ERR, "VirtualDisplaySocketManager: Failed to initialize server.");
        return;
    }
    m_thread = std::thread([this] {
        vexa::SysLog::log(LOG_DEBUG, "VirtualDisplaySocketManager: doRun().");
        guardedCall("VirtualDisplaySocketManager: window-control thread", [this] { m_server->serve(); });
    });
    m_poster = std::thread([this] {
        guardedCall("VirtualDisplaySocketManager: posting thread", [this] { pumpDisplays(); });
    });
}

// Returns the listener's descriptor, which m_server now owns, or -1. A folder that cannot be
// opened passes its error through UniqueFd(folder.error()) and leaves step at Folder, so it is
// reported under the bind branch.
int VirtualDisplaySocketManager::initServer(const QString &name)
{
    vexa::SysLog::log(LOG_DEBUG, "VirtualDisplaySocketManager: Initialize server.");
    vexa::SysLog::log(LOG_DEBUG, "VirtualDisplaySocketManager: Initialize listen server.");
    // Published through the socket folder's handle: a folder swapped for a
    // link, or a link planted at the name, is never followed, and only a
    // socket left there is removed.
    const UniqueFd folder(vexa::nofollow::openSocketFolder(m_socketDirectory.toStdString()));
    vexa::nofollow::ListenStep step = vexa::nofollow::ListenStep::Folder;
    UniqueFd listener = folder.valid()
        ? vexa::nofollow::listenSocket(folder.get(), name.toStdString(), unixsocket::Stale::RemoveSocket, 0777, 64,
                                       &step)
        : UniqueFd(folder.error());
    if (!listener.valid()) {
        // The error is kept as a negative errno, hence the negation.
        const char *reason = strerror(-listener.error());
        switch (step) {
        case vexa::nofollow::ListenStep::Open:
            fprintf(stderr, "VirtualDisplaySocketManager: Failed to create listen socket\n");
            vexa::SysLog::log(LOG_ERR, "VirtualDisplaySocketManager: Failed to create listen socket (%s).", reason);
            break;
        case vexa::nofollow::ListenStep::Listen:
            fprintf(stderr, "VirtualDisplaySocketManager: Failed to listen.\n");
            vexa::SysLog::log(LOG_ERR, "VirtualDisplaySocketManager: Failed to listen (%s).", reason);
            break;
        default:
            // The folder's walk, the stale socket, the bind, the mode and
            // the move to the name: all are the socket's place.
            fprintf(stderr, "VirtualDisplaySocketManager: Failed to bind listen socket.\n");
            vexa::SysLog::log(LOG_ERR, "VirtualDisplaySocketManager: Failed to bind listen socket (%s).", reason);
            break;
        }
        return -1;
    }
    // A non-blocking listener makes accept return EAGAIN instead of blocking the serving thread
    // when the peer has already gone.
    const int flags = fcntl(listener.get(), F_GETFL);
    if (flags < 0)
        vexa::SysLog::log(LOG_WARNING, "VirtualDisplaySocketManager: Failed to get file status flag for listen socket.");
    else if (fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) < 0)
        vexa::SysLog::log(LOG_WARNING, "VirtualDisplaySocketManager: Failed to set file status flag for listen socket.");
    const int fd = listener.get();
    // The fd is read before the move because the UniqueFd is empty once m_server adopts it.
    m_server->adopt(std::move(listener));
    return fd;
}

// Every loss ends in onClientHangUp, which releases any display this client started. Dropped logs
// nothing here.
void VirtualDisplaySocketManager::onClientLost(int fd, RecordServer::Loss loss)
{
    // A connect-and-close flood must not become a flood of lines.
    switch (loss) {
    case RecordServer::Loss::Left:
        // m_peerLines throttles by the cause string, so "left" and "read failed" each get at most
        // one line a second.
        m_peerLines.log(LOG_WARNING, "left", "VirtualDisplaySocketManager: Something wrong with client control socket.");
        break;
    case RecordServer::Loss::CutShort:
    case RecordServer::Loss::TimedOut:
        m_peerLines.log(LOG_ERR, "read failed",
                        "VrtualDisplaySocketManager: controlDataHandle failed to read data from client.");
        break;
    case RecordServer::Loss::Dropped:
        break;
    }
    onClientHangUp(fd);
}

// Ids arrive unsigned and are cast to int for m_focusedId and the renderer, so an id such as
// 0x80000001 becomes negative there. result changes only in handleStartApp.
int VirtualDisplaySocketManager::handleRecord(int fd, const WindowControlRecord &record)
{
    const quint32 id = record.id;
    const int signedId = static_cast<int>(id);
    int result = 0;

    switch (record.command) {
    case WindowControlRecord::CONTROL_START_APP:
        handleStartApp(fd, record, &result);
        break;
    case WindowControlRecord::CONTROL_FOCUS_RESET:
        // Example: with focus on 5, a reset from 7 sets focus to 0, while a reset from 5 leaves it
        // at 5.
        if (m_focusedId != signedId)
            m_focusedId = 0;
        break;
    case WindowControlRecord::CONTROL_MOUSE_EVENT:
        // Input from any window other than the focused one is discarded without an answer. The
        // ints at offsets 8 to 20 fill type, x, y and slot in signal order.
        if (signedId == m_focusedId) {
            emit requestSendMouseEvent(record.i32At(8), record.i32At(12), record.i32At(16), record.i32At(20));
            m_server->handedOn(this);
        }
        break;
    case WindowControlRecord::CONTROL_KEYBOARD_EVENT:
        if (signedId == m_focusedId) {
            SkinKeycodeControlBuffer keys{};
            // The keyboard payload starts at byte 8 of the record and spans the buffer's wire
            // size.
            decodeSkinKeycodeControlBuffer(record.bytesAt(8), SkinKeycodeControlBuffer::kWireSize, &keys);
            emit requestSendKeyboardEvent(WindowControlRecord::CONTROL_KEYBOARD_EVENT, keys);
            m_server->handedOn(this);
        }
        break;
    case WindowControlRecord::CONTROL_WINDOW_ATTRIBUTES:
        handleWindowAttributes(record);
        break;
    // The 4-byte zero answer is written even when no display has this id, so a client waiting for
    // it is always answered.
    case WindowControlRecord::CONTROL_DELETE_DISPLAY: {
        {
            // The lock is held across removing the socket and releasing the display, so the
            // posting thread never sees a half-removed display.
            QMutexLocker locker(&m_mutex);
            if (m_displaySockets.contains(id)) {
                vexa::SysLog::log(LOG_DEBUG, "VirtualDisplaySocketManager: display delete socket, found for id %d",
                                  signedId);
                deleteDisplaySocket(id);
                releaseDisplay(id);
            }
        }
        const int32_t answer = 0;
        write_fully(fd, &answer, sizeof(answer));
        break;
    }
    case WindowControlRecord::CONTROL_PREPARE_SHM: {
        // When the entry point is missing, -1 is handed to send_fd. The int at offset 32 counts as
        // 1 only when it equals 1; any other value passes 0.
        const int value = renderer::withEntryPoints([&](const renderer::EntryPoints &renderer) {
            return renderer.prepareShmData
                ? renderer.prepareShmData(signedId, record.u32At(16), record.i32At(32) == 1 ? 1 : 0)
                : -1;
        });
        send_fd(fd, value);
        break;
    }
    // The client gets no answer to this command.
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

// The geometry is looked up before the old socket is replaced. Failure sets *result to -1, which
// drops the client.
void VirtualDisplaySocketManager::handleStartApp(int fd, const WindowControlRecord &record, int *result)
{
    const quint32 id = record.id;
    const std::string name = record.startName();
    vexa::SysLog::log(LOG_DEBUG, "VrtualDisplaySocketManager: CONTROL_START_APP from client with id %u.", id);
    QMutexLocker locker(&m_mutex);
    const auto geometry = m_geometries.find(id);
    const bool haveGeometry = geometry != m_geometries.end();
    // mayAdd lets through an id that already has a socket, so restarting a connected display is
    // never refused, even at kMaxDisplays.
    if (!mayAdd(static_cast<size_t>(m_displaySockets.size()), id, "display sockets")) {
        *result = -1;
        return;
    }
    // A repeated start for the same id closes the earlier connection before it connects again.
    deleteDisplaySocket(id);
    std::unique_ptr<VirtualDisplaySocket> socket = createVirtualDisplaySocket(name, id);
    if (!socket) {
        *result = -1;
        return;
    }
    VirtualDisplaySocket *display = socket.release();
    m_displaySockets.insert(id, display);
    // QMap::insert replaces the existing value, so when this client hangs up, the id it started
    // last is the one released.
    m_clientMap.insert(fd, id);
    // A post failure here uses Poster::Start, which keeps the new socket.
    if (haveGeometry)
        post(display, geometry->second, VirtualDisplaySocket::Poster::Start);
}

// Fields are read at fixed offsets. The u32 at offset 16 is passed to the renderer but neither
// stored nor compared, so a record that differs only there reaches the renderer only when flag is
// set.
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
    // A first record for an id counts as a change. A full table drops it silently apart from
    // mayAdd's log line.
    if (found == m_attributes.end()) {
        if (!mayAdd(m_attributes.size(), record.id, "window attributes"))
            return;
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
    // Example: the same four values with flag 0 return here; the same values with flag 1 still
    // reach the renderer.
    if (!changed && !flag)
        return;
    // Attributes are stored for displays without a socket, but the renderer is told only about
    // connected ones.
    if (!m_displaySockets.contains(record.id))
        return;
    renderer::withEntryPoints([&](const renderer::EntryPoints &renderer) {
        if (renderer.updateWindowAttri)
            renderer.updateWindowAttri(id, value, record.u32At(16), a, b, c, flag ? 1 : 0);
    });
}

// An id of 0 counts as "no display". The fd's map entry is removed in every case.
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

// Example: when a table already holds 256 entries, an id with a live socket passes and any other
// id is refused, logging one throttled line per table name.
bool VirtualDisplaySocketManager::mayAdd(size_t entries, quint32 id, const char *table)
{
    // A display that is connected always has its entries; at most
    // kMaxDisplays are, so each table stays within twice the bound.
    if (entries < kMaxDisplays || m_displaySockets.contains(id))
        return true;
    m_peerLines.log(LOG_ERR, table, "VirtualDisplaySocketManager: More than %zu %s; the one of display %u is dropped.",
                    kMaxDisplays, table, id);
    return false;
}

// Re-locking is possible because m_mutex is recursive, and callers already hold it. take() returns
// nullptr for an unknown id, and deleting that does nothing.
void VirtualDisplaySocketManager::deleteDisplaySocket(quint32 id)
{
    QMutexLocker locker(&m_mutex);
    delete m_displaySockets.take(id);
}

// While the flag file exists it is checked on every release. Once it has been seen absent the
// result is cached, so creating the file later has no effect. An empty HOME counts as absent.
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

// The renderer's attributes, both tables' entries and, unless the flag file forbids it, the
// application are released. The signal is emitted while the mutex is held.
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

// Only the geometry is replaced; a status recorded earlier is kept. Without a socket, the state
// waits for the display's start to post it.
void VirtualDisplaySocketManager::submitVirtualDisplay(const std::string &, int id,
                                                       const vexa::wire::DisplayGeometry &geometry)
{
    const quint32 key = static_cast<quint32>(id);
    QMutexLocker locker(&m_mutex);
    if (!m_geometries.count(key) && !mayAdd(m_geometries.size(), key, "display geometries"))
        return;
    // For a new id, operator[] creates the entry with status 0.
    DisplayState &state = m_geometries[key];
    state.geometry = geometry;
    VirtualDisplaySocket *display = m_displaySockets.value(key, nullptr);
    if (display)
        post(display, state, VirtualDisplaySocket::Poster::Geometry);
}

void VirtualDisplaySocketManager::submitVirtualDisplayAppStatus(int id, int status)
{
    const quint32 key = static_cast<quint32>(id);
    QMutexLocker locker(&m_mutex);
    auto found = m_geometries.find(key);
    // A status for an id with no entry yet is only stored, not posted; it goes out with the next
    // geometry or start.
    if (found == m_geometries.end()) {
        if (!mayAdd(m_geometries.size(), key, "display geometries"))
            return;
        DisplayState state;
        state.status = status;
        m_geometries[key] = state;
        return;
    }
    found->second.status = status;
    const DisplayState state = found->second;
    VirtualDisplaySocket *display = m_displaySockets.value(key, nullptr);
    if (display)
        post(display, state, VirtualDisplaySocket::Poster::Status);
}

// After a successful post the eventfd wakes the posting thread so it starts polling this socket. A
// failure is handled at once, still under the caller's lock.
void VirtualDisplaySocketManager::post(VirtualDisplaySocket *display, const DisplayState &state,
                                       VirtualDisplaySocket::Poster poster)
{
    if (display->postVirtualDisplay(state.geometry, state.status, poster) < 0)
        postFailed(display->id(), poster);
    else
        wakePoster();
}

// After a failed post, every later post on that socket also fails, so a display kept after a Start
// failure is released by its next geometry or status post.
void VirtualDisplaySocketManager::postFailed(quint32 id, VirtualDisplaySocket::Poster poster)
{
    switch (poster) {
    case VirtualDisplaySocket::Poster::Start:
        // The socket stays; its next post fails and releases the display.
        vexa::SysLog::log(LOG_DEBUG, "VirtualDisplaySocketManager: CONTROL_START_APP postVirtualDisplay failed with id %u.",
                          id);
        break;
    case VirtualDisplaySocket::Poster::Geometry:
        deleteDisplaySocket(id);
        releaseDisplay(id);
        vexa::SysLog::log(LOG_DEBUG, "VirtualDisplaySocketManager: submitVirtualDisplay delete id %u.", id);
        break;
    case VirtualDisplaySocket::Poster::Status:
        deleteDisplaySocket(id);
        releaseDisplay(id);
        vexa::SysLog::log(LOG_DEBUG, "VirtualDisplaySocketManager: submitVirtualDisplayAppStatus delete id %u.", id);
        break;
    }
}

// With an invalid eventfd, the write fails and is ignored; the 100 ms poll timeout then picks up
// new posts.
void VirtualDisplaySocketManager::wakePoster()
{
    const uint64_t one = 1;
    // A full counter has woken the thread already.
    (void)!write(m_posterWake.get(), &one, sizeof(one));
}

// Each round builds the poll list under the lock, polls without it so posters and the
// window-control thread are not held up, then pumps every display still owing something under the
// lock again.
void VirtualDisplaySocketManager::pumpDisplays()
{
    std::vector<pollfd> fds;
    while (!m_posterStop) {
        // Slot 0 is the eventfd; if that descriptor is -1, poll ignores the slot.
        fds.assign(1, pollfd{m_posterWake.get(), POLLIN, 0});
        {
            QMutexLocker locker(&m_mutex);
            for (VirtualDisplaySocket *display : qAsConst(m_displaySockets)) {
                if (const short events = display->wanted())
                    fds.push_back(pollfd{display->fd(), events, 0});
            }
        }
        // Without its eventfd the thread looks for new posts now and then.
        const int timeoutMs = m_posterWake.valid() ? -1 : 100;
        // A display deleted meanwhile closed its descriptor: poll reports it
        // (or a newer socket of that number), and the pass below skips it.
        if (poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) {
            m_peerLines.log(LOG_ERR, "poll", "VirtualDisplaySocketManager: Failed to wait for the display sockets (%s).",
                            strerror(errno));
            // The pause keeps a lasting poll error from turning the loop into a busy spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        uint64_t count;
        (void)!read(m_posterWake.get(), &count, sizeof(count));
        QMutexLocker locker(&m_mutex);
        // Each display that owes or is owed something moves as far as it
        // can without waiting; postFailed changes the map.
        const QList<quint32> ids = m_displaySockets.keys();
        for (const quint32 id : ids) {
            VirtualDisplaySocket *display = m_displaySockets.value(id, nullptr);
            // poll's revents are not consulted: any display that wants something is pumped, and
            // pump() only does what the socket takes without waiting.
            if (display && display->wanted() != 0 && display->pump() < 0)
                postFailed(id, display->failedPoster());
        }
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

// Only a "focus_window" message changes focus. A missing winId leaves focus as it is, and a
// non-integer value or non-object JSON sets it to 0.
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

// Returns null on any failure, and the caller then fails the start. A refusal with ELOOP or
// ENOTSOCK logs one extra line with its reason before the usual failure line.
std::unique_ptr<VirtualDisplaySocket> VirtualDisplaySocketManager::createVirtualDisplaySocket(const std::string &name,
                                                                                             quint32 id)
{
    vexa::SysLog::log(LOG_DEBUG, "VirtualDisplaySocketManager: Create socket for virtual display client with id %u.", id);
    vexa::SysLog::log(LOG_DEBUG, "VirtualDisplaySocketManager: Connect to virtual display client with id %u.", id);
    const auto failed = [id]() {
        vexa::SysLog::log(LOG_ERR,
                          "VirtualDisplaySocketManager: Failed to create socket for virtual display client with id %u.", id);
        return std::unique_ptr<VirtualDisplaySocket>();
    };
    // Non-blocking: a display server whose backlog is full refuses the
    // connect at once instead of holding, with the mutex, every other
    // display. The posts on it are bounded by their own deadline.
    UniqueFd fd(unixsocket::openSocket(SOCK_STREAM | SOCK_NONBLOCK));
    if (!fd.valid()) {
        vexa::SysLog::log(LOG_ERR, "VirtualDisplaySocketManager: Failed to create virtual display client socket with id %u.", id);
        return failed();
    }
    // The display's socket is the container's, in its socket folder: reached
    // there without following a link, and only when it is a socket.
    const std::string socketName = "vexa_front_virtualDisplay_" + std::to_string(id);
    if (vexa::appstream::connect_in_socket_folder(fd.get(), m_socketDirectory.toStdString(), socketName) != 0) {
        if (errno == ELOOP || errno == ENOTSOCK)
            vexa::SysLog::log(LOG_ERR,
                              "VirtualDisplaySocketManager: Refused socket %s/%s for virtual display client with id %u: %s.",
                              m_socketDirectory.toUtf8().constData(), socketName.c_str(), id,
                              vexa::appstream::socket_folder_refusal(errno));
        vexa::SysLog::log(LOG_ERR,
                          "VirtualDisplaySocketManager: Failed to connect to virtual display client with id %u.", id);
        // Closes the half-set-up descriptor before returning null.
        fd.reset();
        return failed();
    }
    // The VirtualDisplaySocket takes ownership of the descriptor.
    return std::make_unique<VirtualDisplaySocket>(fd.release(), name, id);
}

} // namespace vexa::appstream
