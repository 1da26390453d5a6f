#include "PropTcpServer.h"

#include "ControlServer.h"
#include "ControlSocket.h"

#include "wire/ControlRecords.h"

namespace vexa::appstream {

using vexa::wire::PropRecord;
using vexa::wire::decodePropRecord;
using vexa::wire::fixedFieldText;

PropTcpServer::PropTcpServer(const QString &socketDirectory, QObject *parent)
    : QObject(parent)
    , ControlServer(socketDirectory)
{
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

void runSetPropServer(PropTcpServer *server)
{
    static const ControlServerTexts texts = {
        "InteractCommunicator: Failed to initialize server for socket vexa_set_prop.",
        "InteractCommunicator: vexa_set_prop socket failed to accept connections.",
        "InteractCommunicator: vexa_set_prop client",
        "InteractCommunicator: vexa_set_prop thread",
    };
    serveControlClients(server, "vexa_set_prop", &PropTcpServer::readProp, texts);
}

} // namespace vexa::appstream
