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

    // Reads one record from the client and emits it; -1 when the client is
    // gone (it is then closed).
    int readProp();

signals:
    void setPropRequest(QString key, QString value);
};

// The property thread: serves one client at a time, for ever.
void runSetPropServer(PropTcpServer *server);

} // namespace vexa::appstream
