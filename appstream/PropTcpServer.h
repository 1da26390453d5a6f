#pragma once

#include <QObject>
#include <QString>

#include "ControlServer.h"

namespace vexa::appstream {

// The property server on vexa_set_prop: key and value pairs for the hub's
// property table.
class PropTcpServer : public QObject, public ControlServer
{
    Q_OBJECT
public:
    explicit PropTcpServer(const QString &socketDirectory, QObject *parent = nullptr);

signals:
    void setPropRequest(QString key, QString value);

private:
    // Emits one record of a client.
    bool takeRecord(int fd, const uint8_t *record) override;
    void clientLost(int fd, RecordServer::Loss loss) override;
};

// The property thread: serves the clients until the server is stopped.
void runSetPropServer(PropTcpServer *server);

} // namespace vexa::appstream
