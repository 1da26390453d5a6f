/*
 * Creates the container's touch screen, mouse and keyboard through the input Manager, describes
 * each device's capabilities, and routes the event batches that SignalManager broadcasts to the
 * matching device. The constructor creates the devices in a fixed order, so they take consecutive
 * socket numbers. A device that fails stays null, and onSendEventData drops its batches. Window
 * requests are handed on to the SingleWindowManager given through setWindowManager and are ignored
 * until one is set. A mutex makes batch deliveries run one at a time.
 */
#include "vexa/input/VexaPlatform.h"

#include "GuardedCall.h"
#include "SignalManager.h"
#include "SysLog.h"
#include "vexa/input/Device.h"
#include "vexa/input/InputEventSynthesis.h"
#include "vexa/input/Manager.h"
#include "vexa/input/SingleWindowManager.h"
#include "vexa/input/VexaWindow.h"

#include <QMutexLocker>

#include <linux/input.h>

#include <exception>
#include <functional>

namespace vexa::appstream {

namespace {

// Identity values shared by all three devices; only the name and the product number tell them
// apart.
constexpr int kDriverVersion = 1;
constexpr int kVendor = 1;
constexpr int kVersion = 1;
constexpr int kTouchScreenProduct = 1;
constexpr int kMouseProduct = 2;
constexpr int kKeyboardProduct = 3;

void describeCommon(vexa::appstream::input::Device &device, const std::string &name, int product)
{
    device.set_name(name);
    device.set_driver_version(kDriverVersion);
    device.set_input_id(BUS_VIRTUAL, kVendor, product, kVersion);
    device.set_physical_location("none");
}

void describeTouchScreen(vexa::appstream::input::Device &device, const Rect &window)
{
    describeCommon(device, "vexa_touchscreen", kTouchScreenProduct);
    // INPUT_PROP_DIRECT marks a screen whose touches land where they are drawn, unlike a touchpad.
    device.set_prop_bit(INPUT_PROP_DIRECT);
    for (int axis : {ABS_MT_SLOT, ABS_MT_TOUCH_MAJOR, ABS_MT_POSITION_X, ABS_MT_POSITION_Y, ABS_MT_TRACKING_ID,
                     ABS_MT_PRESSURE})
        device.set_abs_bit(axis);
    device.set_abs_min(ABS_MT_POSITION_X, 0);
    // The maximum is the last pixel: a window from left 0 to right 1080 gives positions 0..1079.
    device.set_abs_max(ABS_MT_POSITION_X, window.right - window.left - 1);
    device.set_abs_min(ABS_MT_POSITION_Y, 0);
    device.set_abs_max(ABS_MT_POSITION_Y, window.bottom - window.top - 1);
    device.set_abs_min(ABS_MT_PRESSURE, 0);
    device.set_abs_max(ABS_MT_PRESSURE, 100);
    device.set_abs_min(ABS_MT_SLOT, 0);
    // Ten slots, 0 to 9, bound the m_slot values that touch batches can address.
    device.set_abs_max(ABS_MT_SLOT, 9);
    device.set_abs_min(ABS_MT_TOUCH_MAJOR, 0);
    device.set_abs_max(ABS_MT_TOUCH_MAJOR, 255);
    device.set_abs_min(ABS_MT_TRACKING_ID, 0);
    // Covers the 1..65535 tracking ids that buildTouchEvents hands out.
    device.set_abs_max(ABS_MT_TRACKING_ID, 65535);
}

void describeMouse(vexa::appstream::input::Device &device)
{
    describeCommon(device, "vexa_mouse", kMouseProduct);
    for (int key : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE})
        device.set_key_bit(key);
    for (int axis : {REL_X, REL_Y, REL_WHEEL})
        device.set_rel_bit(axis);
    // ABS_X and ABS_Y carry the absolute pointer position that mouse batches set before each
    // button or wheel event.
    device.set_abs_bit(ABS_X);
    device.set_abs_bit(ABS_Y);
}

void describeKeyboard(vexa::appstream::input::Device &device)
{
    describeCommon(device, "vexa_keyboard", kKeyboardProduct);
    // Enough for the container to class the device as a keyboard; which keys
    // it sends is not limited by these bits.
    for (int key : {KEY_Q, BTN_0, KEY_OK})
        device.set_key_bit(key);
}

// One device, described; null when its socket cannot be set up. The reason
// was logged where it happened; this says which device stays off, and the
// others go on without it.
std::shared_ptr<vexa::appstream::input::Device> makeDevice(vexa::appstream::input::Manager *manager, const char *name,
                                                const std::function<void(vexa::appstream::input::Device &)> &describe)
{
    std::shared_ptr<vexa::appstream::input::Device> device;
    if (manager) {
        try {
            device = manager->create_device();
            // describe runs after creation; if it throws, the manager's map still holds the device
            // but this platform keeps no reference to it.
            describe(*device);
            return device;
        } catch (const std::exception &) {
        }
    }
    vexa::SysLog::log(LOG_ERR, "VexaPlatform: Input device %s stays off.", name);
    return nullptr;
}

} // namespace

VexaPlatform::VexaPlatform(std::shared_ptr<vexa::appstream::input::Manager> manager, const Rect &windowRect, QObject *parent)
    : QObject(parent)
    , m_manager(std::move(manager))
{
    // Runs before the connect below, so registration is done before any batch can arrive.
    vexa::appstream::input::registerEventDataMetaTypes();

    // The lambda captures windowRect by reference; makeDevice calls it before it returns, while
    // the constructor's argument is still alive.
    m_touchScreen = makeDevice(m_manager.get(), "vexa_touchscreen",
                               [&windowRect](vexa::appstream::input::Device &d) { describeTouchScreen(d, windowRect); });
    // Creation order fixes the socket names: with no earlier devices in the process, the touch
    // screen is event0, the mouse event1 and the keyboard event2.
    m_mouse = makeDevice(m_manager.get(), "vexa_mouse", describeMouse);
    m_keyboard = makeDevice(m_manager.get(), "vexa_keyboard", describeKeyboard);

    // Connected last, so no batch reaches the slot before the devices are set up.
    connect(SignalManager::getInstance(), &SignalManager::sendEventData, this, &VexaPlatform::onSendEventData);
}

VexaPlatform::~VexaPlatform()
{
    // Released in reverse order of creation, devices before the manager that made them; the
    // manager's own map may still hold them until it goes.
    m_keyboard.reset();
    m_mouse.reset();
    m_touchScreen.reset();
    m_manager.reset();
}

void VexaPlatform::setWindowManager(SingleWindowManager *windowManager)
{
    m_windowManager = windowManager;
}

VexaWindow *VexaPlatform::createWindow()
{
    // The window is parented to this platform, so Qt deletes it together with the platform.
    return new VexaWindow(this);
}

void VexaPlatform::wakeupWindow()
{
    if (m_windowManager != nullptr)
        m_windowManager->wakeupWindow();
}

void VexaPlatform::setProp(const std::string &key, const std::string &value)
{
    if (m_windowManager != nullptr)
        m_windowManager->setProp(key, value);
}

void VexaPlatform::onSendEventData(QList<EventData> events, bool isTouch, int, int eventType)
{
    guardedCall("VexaPlatform: onSendEventData", [&] {
        // The lock makes deliveries run one at a time, so two batches never interleave on one
        // device.
        QMutexLocker locker(&m_mutex);
        if (events.isEmpty())
            return;
        std::shared_ptr<vexa::appstream::input::Device> device;
        // Event types other than kPointerEventType and kKeyboardEventType match no device, and
        // their batches are dropped.
        if (eventType == vexa::appstream::input::kPointerEventType)
            device = isTouch ? m_touchScreen : m_mouse;
        else if (eventType == vexa::appstream::input::kKeyboardEventType)
            device = m_keyboard;
        // A device that is off drops its batches.
        if (device)
            device->send_events(events);
    });
}

} // namespace vexa::appstream
