#pragma once

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QString>

#include <memory>

namespace vexa::bridge {
namespace reduced {
class UnixStream;
}
}

namespace vexa::gps {

// Serves the container's GPS socket: one listening socket, one client at a
// time, one fixed-size NMEA sentence record per position.
class GpsdataGet : public QObject
{
    Q_OBJECT
public:
    static GpsdataGet *instance();

    // Why `position` cannot go into a sentence, or nullptr when it can. CR,
    // LF, '$' and '*' would end the sentence or begin another one, and a
    // longer position than the record has room for would cut its checksum
    // off.
    static const char *positionRefusal(const QString &position);

    // The "$GPGGA" sentence record around `position` (the default position
    // when it is empty).
    static QByteArray record(const QString &position);

    // The position a client accepted at start-up receives first.
    void setLastPosition(const QString &position);

    ~GpsdataGet() override;

public slots:
    void initData();
    void sendData(QString data);

private:
    GpsdataGet();

    // sendData with the lock held.
    void sendLocked(const QString &data);
    // The result of sending the record to the client: negative when it is
    // gone or stalled, 0 when there is no client.
    ssize_t sendRecord(const QByteArray &record);
    // Takes the next client on the bridge's thread that takes `pending`,
    // the record the previous client could not take.
    void updateSocket(const QByteArray &pending);

    std::unique_ptr<bridge::reduced::UnixStream> m_listener;
    // The client and the last position are shared by the bridge's thread and
    // the D-Bus thread.
    QMutex m_lock;
    std::unique_ptr<bridge::reduced::UnixStream> m_client;
    QString m_lastPosition;
};

} // namespace vexa::gps
