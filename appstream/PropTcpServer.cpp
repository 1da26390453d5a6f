/*
 * Serves property records on vexa_set_prop through ControlServer, which reads PropRecord::kSize
 * bytes for each record and calls takeRecord; the key and value reach the hub through the
 * setPropRequest signal.
 */
#include "PropTcpServer.h"

#include "ControlServer.h"
#include "SysLog.h"

#include "wire/ControlRecords.h"

namespace vexa::appstream {

using vexa::wire::PropRecord;
using vexa::wire::decodePropRecord;
using vexa::wire::fixedFieldText;

namespace {

// The socket name, then the texts this server logs on a failed set-up, a failed accept, and for
// its thread.
const ControlServerTexts kTexts = {
    "vexa_set_prop",
    "InteractCommunicator: Failed to initialize server for socket vexa_set_prop.",
    "InteractCommunicator: vexa_set_prop socket failed to accept connections.",
    "InteractCommunicator: vexa_set_prop thread",
};

} // namespace

PropTcpServer::PropTcpServer(const QString &socketDirectory, QObject *parent)
    : QObject(parent)
    , ControlServer(socketDirectory, kTexts, PropRecord::kSize)
{
}

bool PropTcpServer::takeRecord(int, const uint8_t *bytes)
{
    PropRecord record;
    decodePropRecord(bytes, PropRecord::kSize, &record);
    // fixedFieldText reads each fixed-width field only within that field's own size.
    emit setPropRequest(QString::fromStdString(fixedFieldText(record.key, sizeof(record.key))),
                        QString::fromStdString(fixedFieldText(record.value, sizeof(record.value))));
    handedOn(this);
    return true;
}

void PropTcpServer::clientLost(int, RecordServer::Loss loss)
{
    // Only a client that stalls partway through a record is logged; every other loss passes
    // without a message.
    if (loss == RecordServer::Loss::TimedOut)
        m_peerLines.log(LOG_ERR, "timed out",
                        "PropTcpServer: A vexa_set_prop client sent part of a record and then nothing for %lld ms; "
                        "it is dropped.",
                        static_cast<long long>(RecordServer::kRecordTimeout.count()));
}

void runSetPropServer(PropTcpServer *server)
{
    server->serve();
}

} // namespace vexa::appstream
