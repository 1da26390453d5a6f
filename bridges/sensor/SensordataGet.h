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

namespace vexa::sensor {

// Serves the container's accelerometer socket: one listening socket, one
// client at a time, one fixed-size text record per reading.
class SensordataGet : public QObject
{
    Q_OBJECT
public:
    static SensordataGet *instance();

    // The record for `reading`, stamped with `secondsSinceEpoch`.
    static QByteArray record(const QString &reading, qint64 secondsSinceEpoch);

    ~SensordataGet() override;

public slots:
    void initData();
    void sendData(QString data);

private:
    SensordataGet();

    // Sends the whole record to the client within a bounded time. The number
    // of bytes sent, or negative when the client is gone or stalled.
    ssize_t sendRecord(const QByteArray &record);
    // Takes the next client on the bridge's thread that takes `pending`,
    // the record the previous client could not take.
    void updateSocket(const QByteArray &pending);

    std::unique_ptr<bridge::reduced::UnixStream> m_listener;
    // Written by the bridge's thread and by the D-Bus thread, which sends.
    QMutex m_clientLock;
    std::unique_ptr<bridge::reduced::UnixStream> m_client;
};

} // namespace vexa::sensor
