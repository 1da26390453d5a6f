/*
 * Holds the single window the platform creates. window() stays null until initWindow runs, and
 * stays null if there is no platform.
 */
#include "vexa/input/SingleWindowManager.h"

#include "vexa/input/VexaPlatform.h"

namespace vexa::appstream {

SingleWindowManager::SingleWindowManager(VexaPlatform *platform, QObject *parent)
    : QObject(parent)
    , m_platform(platform)
{
}

void SingleWindowManager::initWindow()
{
    if (m_platform != nullptr)
        m_window = m_platform->createWindow();
}

VexaWindow *SingleWindowManager::window() const
{
    return m_window;
}

void SingleWindowManager::wakeupWindow()
{
}

void SingleWindowManager::setProp(const std::string &, const std::string &)
{
}

} // namespace vexa::appstream
