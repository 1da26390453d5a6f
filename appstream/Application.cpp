#include "Application.h"

#include "SignalManager.h"

namespace vexa::appstream {

namespace {
// QCoreApplication keeps a reference to the count for its whole life.
int s_argc = 0;
} // namespace

Application::Application()
    : QCoreApplication(s_argc, nullptr)
{
    setOrganizationName(QStringLiteral("Harlune Olvex"));
    setApplicationName(QStringLiteral("olvex-vexa-appstream"));
    setApplicationVersion(QStringLiteral("1.6.15"));
    m_signalManager = SignalManager::getInstance();
}

} // namespace vexa::appstream
