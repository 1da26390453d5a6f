#pragma once

#include "vexa/input/EventData.h"

#include <QList>
#include <QObject>
#include <QString>

namespace vexa::appstream {

// The display bridge's signal hub: the hub's input synthesis hands event
// batches through it to the input platform. One instance for the process,
// created on first use and never destroyed, so a late queued emission never
// meets a dead object.
class SignalManager : public QObject
{
    Q_OBJECT

public:
    static SignalManager *getInstance();

signals:
    void sendEventData(QList<EventData> data, bool isTouch, int winId, int eventType);

private:
    SignalManager() = default;
};

} // namespace vexa::appstream
