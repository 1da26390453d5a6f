#pragma once

#include <QApplication>

namespace vexa::manager {

// The manager's application object. It makes the signal hub at its birth,
// on the main thread before any other thread exists, so the hub lives on the
// main thread.
class Application : public QApplication
{
    Q_OBJECT

public:
    Application(int &argc, char **argv);
};

} // namespace vexa::manager
