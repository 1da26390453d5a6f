#include "SignalManager.h"

namespace vexa::manager {

SignalManager *SignalManager::m_signalManager = nullptr;

SignalManager *SignalManager::Instance()
{
    // No lock: the application object makes the first call on the main
    // thread before any other thread exists.
    if (!m_signalManager)
        m_signalManager = new SignalManager;
    return m_signalManager;
}

} // namespace vexa::manager
