#include "ControlServer.h"

#include <QByteArray>

namespace vexa::appstream {

ControlServer::ControlServer(const QString &socketDirectory)
    : m_socketDirectory(socketDirectory)
{
}

ControlServer::~ControlServer()
{
    closeClient();
}

int ControlServer::initServer(const QString &name)
{
    const QByteArray path = QStringLiteral("%1/%2").arg(m_socketDirectory, name).toUtf8();
    m_listenFd.reset(server_listen(10, path.constData()));
    return m_listenFd.get();
}

void ControlServer::closeClient()
{
    vexa::UniqueFd(m_clientFd.exchange(-1)).reset();
}

void ControlServer::stop()
{
    m_stopped = true;
    if (m_listenFd.valid())
        shutdown(m_listenFd.get(), SHUT_RDWR);
    const int client = m_clientFd.load();
    if (client >= 0)
        shutdown(client, SHUT_RDWR);
}

} // namespace vexa::appstream
