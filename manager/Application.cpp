/*
 * Sets the organization name, application name and version, then calls SignalManager::Instance()
 * so the hub exists once construction ends.
 */
#include "Application.h"

#include "SignalManager.h"

namespace vexa::manager {

Application::Application(int &argc, char **argv)
    : QApplication(argc, argv)
{
    setOrganizationName(QStringLiteral("Harlune Olvex"));
    setApplicationName(QStringLiteral("olvex-vexa-manager"));
    setApplicationVersion(QStringLiteral("1.6"));
    SignalManager::Instance();
}

} // namespace vexa::manager
