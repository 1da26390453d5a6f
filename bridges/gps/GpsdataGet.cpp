#include "GpsdataGet.h"

#include "SocketPath.h"
#include "SysLog.h"
#include "reduced/UnixStream.h"

#include "wire/SensorRecords.h"

#include <QDebug>

namespace vexa::gps {

GpsdataGet *GpsdataGet::instance()
{
    static GpsdataGet bridge;
    return &bridge;
}

GpsdataGet::GpsdataGet()
    : m_readers("vexa_gps",
                {[](bool beforeFirst, unsigned leftOut) {
                     if (beforeFirst)
                         qDebug().noquote() << "GpsdataGet: Fail to accept.";
                     else
                         vexa::LogThrottle::write(LOG_ERR, leftOut, "updateSocket: Fail to accept.");
                 },
                 [](bool first) {
                     if (first)
                         qDebug() << "GpsdataGet: Socket connect successfully.";
                 }})
{
    // Until a position comes, the first reader gets the default one.
    m_readers.setFirstRecord(record(QString()));
}

GpsdataGet::~GpsdataGet() = default;

const char *GpsdataGet::positionRefusal(const QString &position)
{
    for (const QChar c : position) {
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QLatin1Char('$') || c == QLatin1Char('*'))
            return "it holds CR, LF, '$' or '*'";
    }
    if (size_t(position.toLatin1().size()) > vexa::wire::GpsRecord::kMaxPositionSize)
        return "it does not fit the sentence record";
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
    m_readers.setFirstRecord(record(position));
}

void GpsdataGet::initData()
{
    m_listener = std::make_unique<bridge::reduced::UnixStream>();
    if (bridge::listenForClients(*m_listener, "vexa_gps", "GpsdataGet") != bridge::Listening::Yes)
        return;
    // On the debug output and in the log alike.
    static constexpr char kWaiting[] = "GpsdataGet: Waiting for accept";
    qDebug() << kWaiting;
    vexa::SysLog::log(LOG_DEBUG, kWaiting);
    m_readers.serve(*m_listener);
}

void GpsdataGet::sendData(QString data)
{
    qDebug() << "sendData()" << data;
    // A position that finds no reader is not sent (the first reader gets
    // the last one); one that every reader failed goes to the next reader
    // that joins.
    if (m_readers.send(record(data)).failed > 0)
        m_readerLines.log(LOG_DEBUG, "write failed", "GpsdataGet: Failed to write data to gps socket.");
}

} // namespace vexa::gps
