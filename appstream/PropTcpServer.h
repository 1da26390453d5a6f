#pragma once

#include <QObject>
#include <QString>

#include "UniqueFd.h"

#include <atomic>

namespace vexa::appstream {

// The property server on vexa_set_prop: key and value pairs for the hub's
// property table.
class PropTcpServer : public QObject
{
    Q_OBJECT
public:
    explicit PropTcpServer(const QString &socketDirectory, QObject *parent = nullptr);
    ~PropTcpServer() override;

    // Listening socket "<socket directory>/<name>", or -1.
    int initServer(const QString &name);
    // Reads one record from the client and emits it; -1 when the client is
    // gone (it is then closed).
    int readProp();

    int listenFd() const { return m_listenFd.get(); }
    void setClientFd(int fd) { m_clientFd = fd; }
    // Closes the client connection, if any.
    void closeClient();

    // Ends runSetPropServer: wakes a blocked accept or read.
    void stop();
    bool stopped() const { return m_stopped; }

signals:
    void setPropRequest(QString key, QString value);

private:
    std::atomic<int> m_clientFd{-1};
    vexa::UniqueFd m_listenFd;
    QString m_socketDirectory;
    std::atomic<bool> m_stopped{false};
};

// The property thread: serves one client at a time, for ever.
void runSetPropServer(PropTcpServer *server);

} // namespace vexa::appstream
