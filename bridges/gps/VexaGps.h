#pragma once

#include <QObject>
#include <QString>

namespace vexa::gps {

// Runs the GPS socket on a thread of its own and ends the bridge with the
// user's container.
class VexaGps : public QObject
{
    Q_OBJECT
public:
    explicit VexaGps(QObject *parent = nullptr);

    void startBridge();

public slots:
    void onStopApplication(QString container);
};

} // namespace vexa::gps
