#pragma once

#include "DBusClient.h"
#include "PropertyTable.h"
#include "UniqueFd.h"
#include "WakeupLimiter.h"
#include "vexa/graphics/Rect.h"
#include "vexa/input/EventData.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>
#include <thread>

struct FrameLinkCallbacks;

namespace vexa::appstream {

class Runtime;
namespace input {
class Manager;
}
namespace graphics {
class LayerComposer;
class SingleWindowComposerStrategy;
} // namespace graphics

class SingleWindowManager;
class VexaPlatform;
class SocketManager;
class VirtualDisplaySocketManager;
class PropTcpServer;

// The display bridge's central object. Its construction sets the whole
// bridge up: the container, the socket servers and their threads, the input
// platform, the composer, the display-control server and the renderer. Its
// slots run on the main thread; socket threads reach them only through
// queued connections, so its state needs no lock.
class InteractCommunicator : public QObject
{
    Q_OBJECT

public:
    // What the manager says about the displays, with the defaults filled in.
    struct DisplayInformation
    {
        int windowWidth = 0;
        int windowHeight = 0;
        int physicalWidth = 0;
        int physicalHeight = 0;
        QString displayType;
    };

    // The hub, set up on the first call. A set-up that cannot start (no
    // user name for our uid) sets nothing up and leaves hasUser() false.
    static InteractCommunicator *getInstance(bool reforked = false);
    bool hasUser() const { return !m_userName.isEmpty(); }

    // The manager's JSON text (local 8-bit) read into sizes: a text that is
    // no JSON, or a missing or non-positive size, gives the window 540 x 960
    // and the physical display 1920 x 1080.
    static DisplayInformation parseDisplayInformation(const QByteArray &text);

    ~InteractCommunicator() override;

signals:
    void requestSetProp();

public slots:
    void onMouseEventHandler(int mouse_type, int x, int y, int m_slot);
    void onKeyboardEventHandler(int eventType, SkinKeycodeControlBuffer keycodeData);
    void onCloseAndroidApp(int id);
    void onRequestWakeupWindowHandler();
    void onSetPropHandler(QString key, QString value);
    void onRequestSetProp();
    void onShutDown(QString container);
    void start();
    void stop();

private:
    explicit InteractCommunicator(bool reforked);

    void setUp();
    void loadDisplayInformation();
    // The platform's property hook, or null without a platform.
    PropertyTable::Sink propertySink();

    // The steps of the set-up that create the other parts of the bridge.
    void createInputManager();
    void createControlSocket();
    void createVirtualDisplays();
    void startScreenGrab();
    void startControlSocketThread();
    void startPropertyServer();
    void createInputPlatform();
    void createComposer();
    void startDisplayControlServer();
    void startRenderer();

    SingleWindowManager *m_windowManager = nullptr;
    VexaPlatform *m_platform = nullptr;
    std::shared_ptr<vexa::appstream::input::Manager> m_inputManager;
    std::shared_ptr<vexa::appstream::Runtime> m_runtime;
    std::shared_ptr<vexa::appstream::graphics::LayerComposer> m_layerComposer;
    std::shared_ptr<vexa::appstream::graphics::SingleWindowComposerStrategy> m_composerStrategy;
    SocketManager *m_socketManager = nullptr;
    VirtualDisplaySocketManager *m_virtualDisplayManager = nullptr;
    std::thread m_frontControlThread;
    PropTcpServer *m_propServer = nullptr;
    std::thread m_propThread;
    std::thread m_screenGrabThread;
    Rect m_windowRect{0, 0, 0, 0};
    PropertyTable m_props;
    WakeupLimiter m_wakeups;
    QString m_userName;
    int m_uid = 0;
    vexa::appstream::DBusClient m_client;
    FrameLinkCallbacks *m_callbacks = nullptr;
    int m_windowWidth = 0;
    int m_windowHeight = 0;
    int m_physicalWidth = 0;
    int m_physicalHeight = 0;
    QString m_displayType;
    bool m_reforked = false;
    QString m_socketDirectory;
    // The socket folder, as the walk reached it at start.
    vexa::UniqueFd m_socketFolder;

    static InteractCommunicator *s_instance;
};

} // namespace vexa::appstream
