/*
 * Serves the container's sensor socket: one listener, the readers RecordReaders takes from it, and
 * one fixed-size record per reading, stamped with the current time in seconds. initData must run
 * on the bridge's own thread, because serve keeps that thread for good; sendData then passes each
 * reading to the readers that have joined.
 */
#include "SensordataGet.h"

#include "SocketPath.h"
#include "SysLog.h"
#include "reduced/UnixStream.h"

#include "wire/SensorRecords.h"

#include <QDateTime>
#include <QDebug>

namespace vexa::sensor {

SensordataGet *SensordataGet::instance()
{
    static SensordataGet bridge;
    return &bridge;
}

// The first callback tells of accept failures, the first one apart from later ones; the second
// tells of readers that joined, the first one apart from those that come after.
SensordataGet::SensordataGet()
    : m_readers("vexa_sensors",
                {[](bool beforeFirst, unsigned leftOut) {
                     // The text goes in through "%s" so that it is never read as a format itself.
                     vexa::LogThrottle::write(LOG_ERR, leftOut, "%s",
                                              beforeFirst ? "SensordataGet: Fail to accept." : "updateSocket: Fail to accept.");
                 },
                 [this](bool first) {
                     if (first) {
                         qDebug() << "接收成功";
                         vexa::SysLog::log(LOG_DEBUG, "SensordataGet: Socket connect successfully.");
                     } else {
                         // Rejoining readers go through the throttle, so a peer that reconnects
                         // over and over cannot flood the log.
                         m_readerLines.log(LOG_DEBUG, "reconnected", "updateSocket: Socket connect successfully.");
                     }
                 }})
{
}

SensordataGet::~SensordataGet() = default;

QByteArray SensordataGet::record(const QString &reading, qint64 secondsSinceEpoch)
{
    // The record has the wire's fixed size and starts zero-filled, so bytes the encoder leaves out
    // stay zero.
    QByteArray bytes(int(vexa::wire::SensorRecord::kSize), '\0');
    vexa::wire::encodeSensorRecord(vexa::wire::makeSensorRecord(reading.toLatin1().toStdString(), secondsSinceEpoch),
                                   reinterpret_cast<uint8_t *>(bytes.data()));
    return bytes;
}

void SensordataGet::initData()
{
    m_listener = std::make_unique<bridge::reduced::UnixStream>();
    // Without a path, listenForClients has already logged the reason; a failed listen also prints
    // a debug line.
    switch (bridge::listenForClients(*m_listener, "vexa_sensors", "SensordataGet")) {
    case bridge::Listening::Yes:
        break;
    case bridge::Listening::Failed:
        qDebug() << "连接失败";
        return;
    case bridge::Listening::NoPath:
        return;
    }
    vexa::SysLog::log(LOG_DEBUG, "SensordataGet: Waiting for accept");
    // serve does not return while there is a listener to serve, so nothing should follow it on
    // this thread.
    m_readers.serve(*m_listener);
}

void SensordataGet::sendData(QString data)
{
    qDebug() << "data:" << data;
    qDebug() << "data:" << data;
    // A reading that finds no reader is dropped; one that every reader
    // failed goes to the next reader that joins.
    if (m_readers.send(record(data, QDateTime::currentSecsSinceEpoch())).failed > 0)
        m_readerLines.log(LOG_DEBUG, "write failed", "SensordataGet: Failed to write data to sensor socket.");
}

} // namespace vexa::sensor
