#include "DbusAdaptor.h"

#include "Daemon.h"
#include "SensordataGet.h"

#include <QDebug>

namespace vexa::sensor {

namespace {

timespec monotonicNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

} // namespace

DbusAdaptor::DbusAdaptor(Sender sender, Clock clock, QObject *parent)
    : QObject(parent)
    , m_sender(sender ? std::move(sender)
                      : Sender([](const QString &reading) { SensordataGet::instance()->sendData(reading); }))
    , m_clock(clock ? std::move(clock) : Clock(monotonicNow))
    , m_previous(m_clock())
{
}

void DbusAdaptor::passAcceKey(QString sensorData)
{
    if (sensorData.isEmpty()) {
        sensorData = m_alternate ? QStringLiteral("-8.:3.0:6.6") : QStringLiteral("2.9:-4.:2.6");
        m_alternate = !m_alternate;
        qDebug() << sensorData;
    }
    qDebug() << "发送数据";
    const timespec now = m_clock();
    const qint64 gap = qint64(now.tv_sec - m_previous.tv_sec) * 1000000
        + qint64(now.tv_nsec - m_previous.tv_nsec) / 1000;
    // The gap counts from the last reading sent, not the last one passed: a
    // client that passes readings faster than the limit still gets every
    // reading through that comes after the gap, instead of none at all.
    if (gap > m_threshold) {
        m_sender(sensorData);
        m_previous = now;
    }
    qDebug() << "sensorData:" << sensorData;
}

void DbusAdaptor::start()
{
}

void DbusAdaptor::stop()
{
    vexa::Daemon::end(vexa::Ending::StopRequested);
}

} // namespace vexa::sensor
