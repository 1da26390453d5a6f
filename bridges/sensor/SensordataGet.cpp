#include "SensordataGet.h"

#include "ClientSocket.h"
#include "SensorLogTexts.h"
#include "UnixSocket.h"
#include "SocketPath.h"
#include "SysLog.h"
#include "reduced/UnixStream.h"

#include "wire/SensorRecords.h"

#include <QDateTime>
#include <QDebug>
#include <QMetaObject>
#include <QMutexLocker>


namespace vexa::sensor {

SensordataGet *SensordataGet::instance()
{
    static SensordataGet bridge;
    return &bridge;
}

SensordataGet::SensordataGet() = default;

SensordataGet::~SensordataGet() = default;

QByteArray SensordataGet::record(const QString &reading, qint64 secondsSinceEpoch)
{
    QByteArray bytes(int(vexa::wire::SensorRecord::kSize), '\0');
    vexa::wire::encodeSensorRecord(vexa::wire::makeSensorRecord(reading.toLatin1().toStdString(), secondsSinceEpoch),
                                   reinterpret_cast<uint8_t *>(bytes.data()));
    return bytes;
}

void SensordataGet::initData()
{
    m_listener = std::make_unique<bridge::reduced::UnixStream>(10000);
    const std::string path = bridge::socketPath("/sockets/vexa_sensors");
    if (path.empty()) {
        vexa::SysLog::log(LOG_ERR, "SensordataGet: Get socketPath is empty.");
        return;
    }
    if (m_listener->listenOn(path) < 0) {
        vexa::SysLog::log(LOG_ERR, "SensordataGet: listen %s failed.", path.c_str());
        qDebug() << "连接失败";
        return;
    }
    // The container's side runs under other user ids.
    vexa::unixsocket::setMode(path.c_str(), 0777);
    vexa::SysLog::log(LOG_DEBUG, sensor::logtext::kWaiting);
    std::unique_ptr<bridge::reduced::UnixStream> client =
        vexa::bridge::ClientSocket::acceptNext(*m_listener, "SensordataGet: Fail to accept.");
    {
        QMutexLocker locker(&m_clientLock);
        m_client = std::move(client);
    }
    qDebug() << "接收成功";
    vexa::SysLog::log(LOG_DEBUG, sensor::logtext::kConnected);
}

void SensordataGet::sendData(QString data)
{
    qDebug() << "data:" << data;
    QMutexLocker locker(&m_clientLock);
    if (!m_client)
        return;
    qDebug() << "data:" << data;
    const QByteArray bytes = record(data, QDateTime::currentSecsSinceEpoch());
    if (sendRecord(bytes) >= 0)
        return;
    vexa::SysLog::log(LOG_DEBUG, sensor::logtext::kWriteFailed);
    // Waiting here for the next client would hold the D-Bus service until
    // the container reconnects: the bridge's own thread waits instead, and
    // readings that come meanwhile are dropped as with no client at all.
    m_client.reset();
    QMetaObject::invokeMethod(this, [this, bytes] { updateSocket(bytes); }, Qt::QueuedConnection);
}

ssize_t SensordataGet::sendRecord(const QByteArray &bytes)
{
    return vexa::bridge::ClientSocket::sendWhole(*m_client, bytes);
}

void SensordataGet::updateSocket(const QByteArray &pending)
{
    vexa::bridge::ClientSocket::handOn(*m_listener, pending, m_clientLock, &m_client,
                                       "updateSocket: Fail to accept.");
    vexa::SysLog::log(LOG_DEBUG, sensor::logtext::kReconnected);
}

} // namespace vexa::sensor
