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

namespace vexa::gps {

// Serves the container's GPS socket: one listening socket, the container's
// readers, one fixed-size NMEA sentence record per position.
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

    // The position the first reader receives first.
    void setLastPosition(const QString &position);

    ~GpsdataGet() override;

public slots:
    // Listens and takes the container's readers on the bridge's thread, for
    // good; returns only when there is no socket to serve.
    void initData();
    void sendData(QString data);

private:
    GpsdataGet();

    std::unique_ptr<bridge::reduced::UnixStream> m_listener;
    // Readers that come and go as often as a peer likes cost a line a second.
    LogThrottle m_readerLines;
    bridge::RecordReaders m_readers;
};

} // namespace vexa::gps
