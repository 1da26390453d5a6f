#pragma once

#include "LogThrottle.h"
#include "RecordReaders.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

namespace vexa::bridge {
namespace reduced {
class UnixStream;
}
}

namespace vexa::sensor {

// Serves the container's accelerometer socket: one listening socket, the
// container's readers, one fixed-size text record per reading.
class SensordataGet : public QObject
{
    Q_OBJECT
public:
    static SensordataGet *instance();

    // The record for `reading`, stamped with `secondsSinceEpoch`.
    static QByteArray record(const QString &reading, qint64 secondsSinceEpoch);

    ~SensordataGet() override;

public slots:
    // Listens and takes the container's readers on the bridge's thread, for
    // good; returns only when there is no socket to serve.
    void initData();
    void sendData(QString data);

private:
    SensordataGet();

    std::unique_ptr<bridge::reduced::UnixStream> m_listener;
    // Readers that come and go as often as a peer likes cost a line a second.
    LogThrottle m_readerLines;
    bridge::RecordReaders m_readers;
};

} // namespace vexa::sensor
