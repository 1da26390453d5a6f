#pragma once

#include <QObject>
#include <QString>

namespace vexa::gps {

// The GPS bridge's face on the session bus: desktop clients pass positions,
// each goes to the container as it comes.
class DbusAdaptor : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.olvex.Vexa.gpsserver")
public:
    explicit DbusAdaptor(QObject *parent = nullptr);

public slots:
    void passGpsData(QString gpsdata);
    void start();
    void stop();
};

} // namespace vexa::gps
