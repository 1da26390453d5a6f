#include "PropTcpServer.h"

#include "ControlSocket.h"
#include "GuardedCall.h"
#include "SysLog.h"
#include "UnixSocket.h"

#include "wire/ControlRecords.h"

#include <QByteArray>

#include <chrono>
#include <cstdio>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace vexa::appstream {

using vexa::wire::PropRecord;
using vexa::wire::decodePropRecord;
using vexa::wire::fixedFieldText;

PropTcpServer::PropTcpServer(const QString &socketDirectory, QObject *parent)
    : QObject(parent)
    , m_socketDirectory(socketDirectory)
{
}

PropTcpServer::~PropTcpServer()
{
    vexa::UniqueFd(m_clientFd.exchange(-1)).reset();
}

int PropTcpServer::initServer(const QString &name)
{
    const QByteArray path = QStringLiteral("%1/%2").arg(m_socketDirectory, name).toUtf8();
    remove_stale_socket(path.constData());
    m_listenFd.reset(server_listen(10, path.constData()));
    return m_listenFd.get();
}

int PropTcpServer::readProp()
{
    uint8_t buffer[PropRecord::kSize] = {};
    const int result = read_fully(m_clientFd, buffer, sizeof(buffer));
    if (result < 0) {
        closeClient();
        return -1;
    }
    PropRecord record;
    decodePropRecord(buffer, sizeof(buffer), &record);
    emit setPropRequest(QString::fromStdString(fixedFieldText(record.key, sizeof(record.key))),
                        QString::fromStdString(fixedFieldText(record.value, sizeof(record.value))));
    return result;
}

void PropTcpServer::closeClient()
{
    vexa::UniqueFd(m_clientFd.exchange(-1)).reset();
}

void PropTcpServer::stop()
{
    m_stopped = true;
    if (m_listenFd.valid())
        shutdown(m_listenFd.get(), SHUT_RDWR);
    const int client = m_clientFd.load();
    if (client >= 0)
        shutdown(client, SHUT_RDWR);
}

namespace {

void serveSetProp(PropTcpServer *server)
{
    const int listenFd = server->initServer(QStringLiteral("vexa_set_prop"));
    if (listenFd < 0) {
        vexa::SysLog::log(LOG_ERR, "InteractCommunicator: Failed to initialize server for socket vexa_set_prop.");
        return;
    }
    while (!server->stopped()) {
        const int client = server_accept(listenFd);
        if (client < 0) {
            if (server->stopped())
                break;
            vexa::SysLog::log(LOG_ERR, "InteractCommunicator: vexa_set_prop socket failed to accept connections.");
            // A lasting error must not spin.
            std::this_thread::sleep_for(vexa::unixsocket::kAcceptBackoff);
            continue;
        }
        server->setClientFd(client);
        if (server->stopped())
            shutdown(client, SHUT_RDWR);
        // A client whose record cannot be carried out is dropped; the next
        // one is served.
        if (!guardedCall("InteractCommunicator: vexa_set_prop client", [server] {
                while (server->readProp() >= 0) {
                }
            }))
            server->closeClient();
    }
}

} // namespace

void runSetPropServer(PropTcpServer *server)
{
    guardedCall("InteractCommunicator: vexa_set_prop thread", [server] { serveSetProp(server); });
}

} // namespace vexa::appstream
