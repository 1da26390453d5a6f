#include "GpsdataGet.h"

#include "ClientSocket.h"
#include "GpsLogTexts.h"
#include "UnixSocket.h"
#include "SocketPath.h"
#include "SysLog.h"
#include "reduced/UnixStream.h"

#include "wire/SensorRecords.h"

#include <QDebug>
#include <QMetaObject>
#include <QMutexLocker>


namespace vexa::gps {

GpsdataGet *GpsdataGet::instance()
{
    static GpsdataGet bridge;
    return &bridge;
}

GpsdataGet::GpsdataGet() = default;

GpsdataGet::~GpsdataGet() = default;

const char *GpsdataGet::positionRefusal(const QString &position)
{
    for (const QChar c : position) {
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QLatin1Char('$') || c == QLatin1Char('*'))
            return gps::logtext::kChangesTheSentence;
    }
    if (size_t(position.toLatin1().size()) > vexa::wire::GpsRecord::kMaxPositionSize)
        return gps::logtext::kDoesNotFit;
    return nullptr;
}

QByteArray GpsdataGet::record(const QString &position)
{
    QByteArray bytes(int(vexa::wire::GpsRecord::kSize), '\0');
    vexa::wire::encodeGpsRecord(vexa::wire::makeGpsRecord(position.toLatin1().toStdString()),
                                reinterpret_cast<uint8_t *>(bytes.data()));
    return bytes;
}

void GpsdataGet::setLastPosition(const QString &position)
{
    QMutexLocker locker(&m_lock);
    m_lastPosition = position;
}

void GpsdataGet::initData()
{
    m_listener = std::make_unique<bridge::reduced::UnixStream>(10000);
    const std::string path = bridge::socketPath("/sockets/vexa_gps");
    if (path.empty()) {
        vexa::SysLog::log(LOG_ERR, "GpsdataGet: Get socketPath is empty.");
        return;
    }
    if (m_listener->listenOn(path) < 0) {
        vexa::SysLog::log(LOG_ERR, "GpsdataGet: listen %s failed.", path.c_str());
        return;
    }
    // The container's side runs under other user ids.
    vexa::unixsocket::setMode(path.c_str(), 0777);
    qDebug() << gps::logtext::kWaiting;
    vexa::SysLog::log(LOG_DEBUG, gps::logtext::kWaiting);
    std::unique_ptr<bridge::reduced::UnixStream> client =
        vexa::bridge::ClientSocket::acceptNext(*m_listener, gps::logtext::kAcceptFailed,
                                               vexa::bridge::ClientSocket::Report::DebugOutput);
    qDebug() << "GpsdataGet: Socket connect successfully.";
    // Under one hold of the lock, so that no position passed meanwhile
    // reaches the new client before the one it is owed.
    QMutexLocker locker(&m_lock);
    m_client = std::move(client);
    qDebug() << "sendData()" << m_lastPosition;
    sendLocked(m_lastPosition);
}

void GpsdataGet::sendData(QString data)
{
    qDebug() << "sendData()" << data;
    QMutexLocker locker(&m_lock);
    sendLocked(data);
}

void GpsdataGet::sendLocked(const QString &data)
{
    const QByteArray bytes = record(data);
    if (sendRecord(bytes) >= 0)
        return;
    vexa::SysLog::log(LOG_DEBUG, gps::logtext::kWriteFailed);
    // Waiting here for the next client would hold the D-Bus service until
    // the container reconnects: the bridge's own thread waits instead.
    m_client.reset();
    QMetaObject::invokeMethod(this, [this, bytes] { updateSocket(bytes); }, Qt::QueuedConnection);
}

ssize_t GpsdataGet::sendRecord(const QByteArray &bytes)
{
    if (!m_client)
        return 0;
    return vexa::bridge::ClientSocket::sendWhole(*m_client, bytes);
}

void GpsdataGet::updateSocket(const QByteArray &pending)
{
    vexa::bridge::ClientSocket::handOn(*m_listener, pending, m_lock, &m_client, gps::logtext::kReacceptFailed);
}

} // namespace vexa::gps
