#pragma once

#include <QObject>

// The object behind cn.olvexos.Vexa.Pref: the manager calls "quilt" at
// logout, and the program ends once it has answered.
class PrefService : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

public Q_SLOTS:
    void quilt();

Q_SIGNALS:
    void quitRequested();
};
