#pragma once

#include <QApplication>

namespace vexa::manager {

class SignalManager;

// The manager's application object. It takes the signal hub at its birth,
// on the main thread before any other thread exists, so the hub lives on the
// main thread; code that is not handed the hub reaches it through here.
class Application : public QApplication
{
    Q_OBJECT

public:
    Application(int &argc, char **argv);

    SignalManager *signalManager() const { return m_signalManager; }

private:
    SignalManager *m_signalManager = nullptr;
};

} // namespace vexa::manager
