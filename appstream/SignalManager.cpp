/*
 * Provides the one process-wide signal hub, created on first call.
 */
#include "SignalManager.h"

namespace vexa::appstream {

SignalManager *SignalManager::getInstance()
{
    static SignalManager *instance = new SignalManager;
    return instance;
}

} // namespace vexa::appstream
