#include "vexa/input/VexaPlatform.h"

#include "SignalManager.h"
#include "vexa/input/Device.h"
#include "vexa/input/InputEventSynthesis.h"
#include "vexa/input/Manager.h"
#include "vexa/input/SingleWindowManager.h"
#include "vexa/input/VexaWindow.h"

#include <QMutexLocker>

#include <linux/input.h>

namespace {

// Windows are numbered for the whole process, from 1.
int g_nextWindowId = 1;

constexpr int kDriverVersion = 1;
constexpr int kVendor = 1;
constexpr int kVersion = 1;
constexpr int kTouchScreenProduct = 1;
constexpr int kMouseProduct = 2;
constexpr int kKeyboardProduct = 3;

void describeCommon(vexa::input::Device &device, const std::string &name, int product)
{
    device.set_name(name);
    device.set_driver_version(kDriverVersion);
    device.set_input_id(BUS_VIRTUAL, kVendor, product, kVersion);
    device.set_physical_location("none");
}

void describeTouchScreen(vexa::input::Device &device, const Rect &window)
{
    describeCommon(device, "vexa_touchscreen", kTouchScreenProduct);
    device.set_prop_bit(INPUT_PROP_DIRECT);
    for (int axis : {ABS_MT_SLOT, ABS_MT_TOUCH_MAJOR, ABS_MT_POSITION_X, ABS_MT_POSITION_Y, ABS_MT_TRACKING_ID,
                     ABS_MT_PRESSURE})
        device.set_abs_bit(axis);
    device.set_abs_min(ABS_MT_POSITION_X, 0);
    device.set_abs_max(ABS_MT_POSITION_X, window.right - window.left - 1);
    device.set_abs_min(ABS_MT_POSITION_Y, 0);
    device.set_abs_max(ABS_MT_POSITION_Y, window.bottom - window.top - 1);
    device.set_abs_min(ABS_MT_PRESSURE, 0);
    device.set_abs_max(ABS_MT_PRESSURE, 100);
    device.set_abs_min(ABS_MT_SLOT, 0);
    device.set_abs_max(ABS_MT_SLOT, 9);
    device.set_abs_min(ABS_MT_TOUCH_MAJOR, 0);
    device.set_abs_max(ABS_MT_TOUCH_MAJOR, 255);
    device.set_abs_min(ABS_MT_TRACKING_ID, 0);
    device.set_abs_max(ABS_MT_TRACKING_ID, 65535);
}

void describeMouse(vexa::input::Device &device)
{
    describeCommon(device, "vexa_mouse", kMouseProduct);
    for (int key : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE})
        device.set_key_bit(key);
    for (int axis : {REL_X, REL_Y, REL_WHEEL})
        device.set_rel_bit(axis);
    device.set_abs_bit(ABS_X);
    device.set_abs_bit(ABS_Y);
}

void describeKeyboard(vexa::input::Device &device)
{
    describeCommon(device, "vexa_keyboard", kKeyboardProduct);
    // Enough for the container to class the device as a keyboard; which keys
    // it sends is not limited by these bits.
    for (int key : {KEY_Q, BTN_0, KEY_OK})
        device.set_key_bit(key);
}

} // namespace

VexaPlatform::VexaPlatform(std::shared_ptr<vexa::input::Manager> manager, const Rect &windowRect, QObject *parent)
    : QObject(parent)
    , m_manager(std::move(manager))
{
    vexa::input::registerEventDataMetaTypes();

    m_touchScreen = m_manager->create_device();
    describeTouchScreen(*m_touchScreen, windowRect);
    m_mouse = m_manager->create_device();
    describeMouse(*m_mouse);
    m_keyboard = m_manager->create_device();
    describeKeyboard(*m_keyboard);

    connect(SignalManager::getInstance(), &SignalManager::sendEventData, this, &VexaPlatform::onSendEventData);
}

VexaPlatform::~VexaPlatform()
{
    for (auto &entry : m_windows)
        delete entry.second;
    m_windows.clear();
    m_keyboard.reset();
    m_mouse.reset();
    m_touchScreen.reset();
    m_manager.reset();
}

void VexaPlatform::setWindowManager(SingleWindowManager *windowManager)
{
    m_windowManager = windowManager;
}

SingleWindowManager *VexaPlatform::windowManager() const
{
    return m_windowManager;
}

VexaWindow *VexaPlatform::createWindow(int second)
{
    const int id = g_nextWindowId++;
    auto *window = new VexaWindow(id, second);
    if (!m_windows.emplace(id, window).second)
        // Not ours to keep under that id; let the platform free it at the end.
        window->setParent(this);
    return window;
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
    QMutexLocker locker(&m_mutex);
    if (events.isEmpty())
        return;
    if (eventType == vexa::input::kPointerEventType)
        (isTouch ? m_touchScreen : m_mouse)->send_events(events);
    else if (eventType == vexa::input::kKeyboardEventType)
        m_keyboard->send_events(events);
}
