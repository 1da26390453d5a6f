#include "SocketManager.h"

#include "ControlServer.h"
#include "ControlSocket.h"
#include "DBusClient.h"
#include "SysLog.h"
#include "UnixSocket.h"
#include "UserIdentity.h"

#include "wire/ControlRecords.h"

#include <QByteArray>

#include <cerrno>
#include <cstdio>
#include <string>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vexa::appstream {

using vexa::wire::FrontControlCommand;
using vexa::wire::decodeFrontControlCommand;
using vexa::wire::fixedFieldText;

namespace {

const ControlServerTexts kTexts = {
    "vexa_front_control",
    "InteractCommunicator: Failed to initialize server for socket vexa_front_control.",
    "InteractCommunicator: vexa_front_control socket failed to accept connections.",
    "InteractCommunicator: vexa_front_control thread",
};

} // namespace

SocketManager::SocketManager(const QString &socketDirectory, QObject *parent)
    : QObject(parent)
    , ControlServer(socketDirectory, kTexts, FrontControlCommand::kSize)
    , m_userName(vexa::UserIdentity::getUserName())
    , m_uid(static_cast<int>(getuid()))
{
}

SocketManager::~SocketManager() = default;

bool SocketManager::takeRecord(int fd, const uint8_t *bytes)
{
    FrontControlCommand command;
    decodeFrontControlCommand(bytes, FrontControlCommand::kSize, &command);
    switch (command.command) {
    case FrontControlCommand::kMouseEvent:
        emit requestSendMouseEvent(command.a0, command.a1, command.a2, command.a3);
        handedOn(this);
        break;
    case FrontControlCommand::kWakeup:
        emit requestWakeupWindow();
        handedOn(this);
        break;
    case FrontControlCommand::kConnectBoServer: {
        if (frameBufferFd() < 0) {
            const std::string path = fixedFieldText(command.path, sizeof(command.path));
            connectBoServer(path.c_str());
            if (frameBufferFd() >= 0)
                m_frameBufferClient = fd;
        }
        break;
    }
    default:
        break;
    }
    return true;
}

void SocketManager::clientLost(int fd, RecordServer::Loss)
{
    // One line a second at most: a peer that connects and hangs up in a
    // loop must not fill the log.
    m_peerLines.log(LOG_WARNING, "client lost",
                    "SocketManager try_read_fully: read_fully failed, stream-server may have disconnected.");
    // Another client's coming and going leaves the stream server's frame-
    // buffer connection and the focus alone.
    if (fd == m_frameBufferClient || clientCount() == 0)
        closeClient();
}

void SocketManager::connectBoServer(const char *path)
{
    vexa::SysLog::log(LOG_DEBUG, "SocketManager: Start bo client according to socket file.");
    // Non-blocking: a server whose backlog is full refuses the connect at
    // once instead of holding the thread that serves every front-control
    // client. The composer's exchanges on it are bounded by their own
    // deadline.
    vexa::UniqueFd fd(vexa::unixsocket::openSocket(SOCK_STREAM | SOCK_NONBLOCK));
    if (!fd.valid()) {
        const int error = -fd.get();
        fprintf(stderr, "create socket fail,erron:%d,reason:%s\n", error, strerror(error));
        vexa::SysLog::log(LOG_ERR, "SocketManager: Failed to create socket: (%d) %s.", error, strerror(error));
        return;
    }
    // The path comes from the front-control client: only a socket lying
    // directly in the container's socket folder is connected, never one
    // elsewhere (the user's session bus, say) nor one a link leads to.
    const std::string folder = m_socketDirectory.toStdString();
    const std::string name = vexa::appstream::name_in_socket_folder(folder, path);
    bool connected = false;
    std::string refusal;
    if (name.empty()) {
        refusal = "not a socket in " + folder;
        errno = EACCES;
    } else if (vexa::appstream::connect_in_socket_folder(fd.get(), folder, name) == 0) {
        connected = true;
    } else if (errno == ELOOP || errno == ENOTSOCK) {
        refusal = vexa::appstream::socket_folder_refusal(errno);
    }
    if (!refusal.empty()) {
        const int error = errno;
        vexa::SysLog::log(LOG_ERR, "SocketManager: Refused frame-buffer server %s: %s.", path, refusal.c_str());
        errno = error;
    }
    if (!connected) {
        const int error = errno;
        fd.reset();
        printf("connect error %s errno: %d\n", strerror(error), error);
        fflush(stdout);
        vexa::SysLog::log(LOG_ERR, "SocketManager: Failed to connect to vexa_display_control's server.");
        std::lock_guard<std::mutex> lock(m_frameBufferMutex);
        m_frameBuffer.reset();
        return;
    }
    {
        // Stored before the line says so: a post that follows the line finds it.
        std::lock_guard<std::mutex> lock(m_frameBufferMutex);
        m_frameBuffer = std::make_shared<vexa::UniqueFd>(std::move(fd));
    }
    vexa::SysLog::log(LOG_DEBUG, "SocketManager: Connection to vexa_display_control's server succeeded.");
}

void SocketManager::closeClient()
{
    m_frameBufferClient = -1;
    {
        std::lock_guard<std::mutex> lock(m_frameBufferMutex);
        m_frameBuffer.reset();
    }
    vexa::appstream::DBusClient client_of_daemon;
    client_of_daemon.SetFocusOnContainer(m_userName, m_uid, 0);
}

int SocketManager::withFrameBuffer(const std::function<int(int fd, bool *drop)> &use)
{
    std::lock_guard<std::mutex> exchange(m_exchangeMutex);
    std::shared_ptr<vexa::UniqueFd> connection;
    {
        std::lock_guard<std::mutex> lock(m_frameBufferMutex);
        connection = m_frameBuffer;
    }
    bool drop = false;
    const int result = use(connection ? connection->get() : -1, &drop);
    if (drop) {
        std::lock_guard<std::mutex> lock(m_frameBufferMutex);
        if (m_frameBuffer == connection)
            m_frameBuffer.reset();
    }
    return result;
}

int SocketManager::frameBufferFd() const
{
    std::lock_guard<std::mutex> lock(m_frameBufferMutex);
    return m_frameBuffer ? m_frameBuffer->get() : -1;
}

void runFrontControlServer(SocketManager *manager)
{
    manager->serve();
}

} // namespace vexa::appstream
