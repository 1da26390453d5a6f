#pragma once

#include <QObject>
#include <QString>

#include <ctime>
#include <functional>

namespace vexa::sensor {

// The sensor bridge's face on the session bus: desktop clients pass
// accelerometer readings, at most ten a second reach the container.
class DbusAdaptor : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.olvex.Vexa.sensor")
public:
    // Where a reading goes once it passes the rate limit.
    using Sender = std::function<void(const QString &reading)>;
    // The monotonic clock.
    using Clock = std::function<timespec()>;

    // Readings go to the bridge's socket, timed by CLOCK_MONOTONIC, unless
    // other ones are given.
    explicit DbusAdaptor(Sender sender = {}, Clock clock = {}, QObject *parent = nullptr);

    // Two readings sent are at least this many microseconds apart.
    static constexpr qint64 kMinimumGapUs = 100000;

public slots:
    void passAcceKey(QString sensorData);
    void start();
    void stop();

private:
    Sender m_sender;
    Clock m_clock;
    timespec m_previous;
    qint64 m_threshold = kMinimumGapUs;
    bool m_alternate = true;
};

} // namespace vexa::sensor
