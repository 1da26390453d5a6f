#pragma once

#include <QObject>
#include <QString>

namespace vexa::sensor {

// Runs the sensor socket on a thread of its own and ends the bridge with the
// user's container.
class VexaSensor : public QObject
{
    Q_OBJECT
public:
    explicit VexaSensor(QObject *parent = nullptr);

    void startBridge();

public slots:
    void onStopApplication(QString container);
};

} // namespace vexa::sensor
