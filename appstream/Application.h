#pragma once

#include <QCoreApplication>

namespace vexa::appstream {

class SignalManager;

// The worker's application object. The daemon's own command line is not
// handed to Qt: Qt's options are no business of a D-Bus service.
class Application : public QCoreApplication
{
public:
    Application();

private:
    SignalManager *m_signalManager;
};

} // namespace vexa::appstream
