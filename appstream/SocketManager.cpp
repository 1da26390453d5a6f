#include "SocketManager.h"

#include "AppstreamLogTexts.h"
#include "ControlSocket.h"
#include "DBusClient.h"
#include "GuardedCall.h"
#include "SysLog.h"
#include "UnixSocket.h"
#include "UserIdentity.h"

#include "wire/ControlRecords.h"

#include <QByteArray>

#include <cerrno>
#include <cstdio>
#include <string>
#include <cstring>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vexa::appstream {

using vexa::wire::FrontControlCommand;
using vexa::wire::decodeFrontControlCommand;
using vexa::wire::fixedFieldText;

namespace {

// A frame-buffer server that stops answering holds up the composer's post;
// the post gives up after this long instead.
constexpr int kBoServerTimeoutMs = 3000;

} // namespace

SocketManager::SocketManager(const QString &socketDirectory, QObject *parent)
    : QObject(parent)
    , m_socketDirectory(socketDirectory)
    , m_userName(vexa::UserIdentity::getUserName())
    , m_uid(static_cast<int>(getuid()))
{
}

SocketManager::~SocketManager()
{
    vexa::UniqueFd(m_clientFd.exchange(-1)).reset();
}

int SocketManager::initServer(const QString &name)
{
    const QByteArray path = QStringLiteral("%1/%2").arg(m_socketDirectory, name).toUtf8();
    remove_stale_socket(path.constData());
    m_listenFd.reset(server_listen(10, path.constData()));
    return m_listenFd.get();
}

int SocketManager::try_read_fully()
{
    uint8_t buffer[FrontControlCommand::kSize] = {};
    const int result = read_fully(m_clientFd, buffer, sizeof(buffer));
    if (result < 0) {
        vexa::SysLog::log(LOG_WARNING, appstream::logtext::kFrameBufferServerGone);
        closeClient();
        return result;
    }
    FrontControlCommand command;
    decodeFrontControlCommand(buffer, sizeof(buffer), &command);
    switch (command.command) {
    case FrontControlCommand::kMouseEvent:
        emit requestSendMouseEvent(command.a0, command.a1, command.a2, command.a3);
        break;
    case FrontControlCommand::kWakeup:
        emit requestWakeupWindow();
        break;
    case FrontControlCommand::kConnectBoServer: {
        {
            std::lock_guard<std::mutex> lock(m_nameMutex);
            m_name = QString::fromStdString(fixedFieldText(command.name, sizeof(command.name)));
        }
        if (frameBufferFd() < 0) {
            const std::string path = fixedFieldText(command.path, sizeof(command.path));
            connectBoServer(path.c_str());
        }
        break;
    }
    default:
        break;
    }
    return result;
}

void SocketManager::connectBoServer(const char *path)
{
    vexa::SysLog::log(LOG_DEBUG, "SocketManager: Start bo client according to socket file.");
    vexa::UniqueFd fd(vexa::unixsocket::openSocket(SOCK_STREAM));
    if (!fd.valid()) {
        const int error = -fd.get();
        fprintf(stderr, "create socket fail,erron:%d,reason:%s\n", error, strerror(error));
        vexa::SysLog::log(LOG_ERR, "SocketManager: Failed to create socket: (%d) %s.", error, strerror(error));
        return;
    }
    // Set before the connect: a server whose backlog is full would hold it.
    vexa::appstream::set_socket_timeouts(fd.get(), kBoServerTimeoutMs, kBoServerTimeoutMs);
    // The path comes from the front-control client: only a socket lying
    // directly in the container's socket folder is connected, never one
    // elsewhere (the user's session bus, say) nor one a link leads to.
    const std::string folder = m_socketDirectory.toStdString();
    const std::string name = vexa::appstream::name_in_socket_folder(folder, path);
    bool connected = false;
    if (name.empty()) {
        std::string why(folder.size() + sizeof appstream::logtext::kNotInSocketFolder, '\0');
        why.resize(static_cast<size_t>(
            std::snprintf(&why[0], why.size(), appstream::logtext::kNotInSocketFolder, folder.c_str())));
        vexa::SysLog::log(LOG_ERR, appstream::logtext::kFrameBufferRefused, path, why.c_str());
        errno = EACCES;
    } else if (vexa::appstream::connect_in_socket_folder(fd.get(), folder, name) == 0) {
        connected = true;
    } else if (errno == ELOOP || errno == ENOTSOCK) {
        const int error = errno;
        vexa::SysLog::log(LOG_ERR, appstream::logtext::kFrameBufferRefused, path,
                          error == ELOOP ? appstream::logtext::kASymbolicLink : appstream::logtext::kNotASocket);
        errno = error;
    }
    if (!connected) {
        const int error = errno;
        fd.reset();
        printf("connect error %s errno: %d\n", strerror(error), error);
        fflush(stdout);
        vexa::SysLog::log(LOG_ERR, appstream::logtext::kFrameBufferConnectFailed);
        std::lock_guard<std::mutex> lock(m_frameBufferMutex);
        m_frameBufferFd.reset();
        return;
    }
    {
        // Stored before the line says so: a post that follows the line finds it.
        std::lock_guard<std::mutex> lock(m_frameBufferMutex);
        m_frameBufferFd = std::move(fd);
    }
    vexa::SysLog::log(LOG_DEBUG, appstream::logtext::kFrameBufferConnected);
}

void SocketManager::closeClient()
{
    vexa::UniqueFd(m_clientFd.exchange(-1)).reset();
    {
        std::lock_guard<std::mutex> lock(m_frameBufferMutex);
        m_frameBufferFd.reset();
    }
    vexa::appstream::DBusClient client_of_daemon;
    client_of_daemon.SetFocusOnContainer(m_userName, m_uid, 0);
}

int SocketManager::withFrameBuffer(const std::function<int(int fd, bool *drop)> &use)
{
    std::lock_guard<std::mutex> lock(m_frameBufferMutex);
    bool drop = false;
    const int result = use(m_frameBufferFd.get(), &drop);
    if (drop)
        m_frameBufferFd.reset();
    return result;
}

int SocketManager::frameBufferFd() const
{
    std::lock_guard<std::mutex> lock(m_frameBufferMutex);
    return m_frameBufferFd.get();
}

QString SocketManager::name() const
{
    std::lock_guard<std::mutex> lock(m_nameMutex);
    return m_name;
}

void SocketManager::stop()
{
    m_stopped = true;
    if (m_listenFd.valid())
        shutdown(m_listenFd.get(), SHUT_RDWR);
    const int client = m_clientFd.load();
    if (client >= 0)
        shutdown(client, SHUT_RDWR);
}

void SocketManager::receiveBoBuffer(int, QString, QString, uint, int, int, int, int, int, int, int, int, int, int,
                                    int, int)
{
}

namespace {

void serveFrontControl(SocketManager *manager)
{
    const int listenFd = manager->initServer(QStringLiteral("vexa_front_control"));
    if (listenFd < 0) {
        vexa::SysLog::log(LOG_ERR, "InteractCommunicator: Failed to initialize server for socket vexa_front_control.");
        return;
    }
    while (!manager->stopped()) {
        const int client = server_accept(listenFd);
        if (client < 0) {
            if (manager->stopped())
                break;
            vexa::SysLog::log(LOG_ERR, "InteractCommunicator: vexa_front_control socket failed to accept connections.");
            // A lasting error must not spin.
            std::this_thread::sleep_for(vexa::unixsocket::kAcceptBackoff);
            continue;
        }
        manager->setClientFd(client);
        if (manager->stopped()) {
            shutdown(client, SHUT_RDWR);
        }
        // A client whose command cannot be carried out is dropped; the next
        // one is served.
        if (!guardedCall("InteractCommunicator: vexa_front_control client", [manager] {
                while (manager->try_read_fully() >= 0) {
                }
            }))
            guardedCall("InteractCommunicator: vexa_front_control client", [manager] { manager->closeClient(); });
    }
}

} // namespace

void runFrontControlServer(SocketManager *manager)
{
    guardedCall("InteractCommunicator: vexa_front_control thread", [manager] { serveFrontControl(manager); });
}

} // namespace vexa::appstream
