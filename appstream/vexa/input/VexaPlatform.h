#pragma once

#include "vexa/graphics/Rect.h"
#include "vexa/input/EventData.h"

#include <QList>
#include <QMutex>
#include <QObject>

#include <memory>
#include <string>


namespace vexa::appstream {

class SingleWindowManager;
class VexaWindow;
namespace input {
class Device;
class Manager;
} // namespace input

// The container's three input devices, touch screen, mouse and keyboard, and
// the routing of the hub's event batches to them.
class VexaPlatform : public QObject
{
    Q_OBJECT

public:
    // Publishes the devices (event sockets in creation order: touch screen,
    // mouse, keyboard); the touch screen's axes span `windowRect`. A device
    // whose socket cannot be set up is logged and stays off; the others go on.
    VexaPlatform(std::shared_ptr<vexa::appstream::input::Manager> manager, const Rect &windowRect, QObject *parent = nullptr);
    ~VexaPlatform() override;

    void setWindowManager(SingleWindowManager *windowManager);

    // A new window, which the platform owns.
    VexaWindow *createWindow();

    // The hub's wake-up and property hooks, handed on to the window manager.
    void wakeupWindow();
    void setProp(const std::string &key, const std::string &value);

public slots:
    void onSendEventData(QList<EventData> events, bool isTouch, int winId, int eventType);

private:
    SingleWindowManager *m_windowManager = nullptr;
    std::shared_ptr<vexa::appstream::input::Manager> m_manager;
    std::shared_ptr<vexa::appstream::input::Device> m_touchScreen;
    std::shared_ptr<vexa::appstream::input::Device> m_mouse;
    std::shared_ptr<vexa::appstream::input::Device> m_keyboard;
    QMutex m_mutex;
};

} // namespace vexa::appstream
