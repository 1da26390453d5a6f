#include "SignalManager.h"

SignalManager *SignalManager::getInstance()
{
    static SignalManager *instance = new SignalManager;
    return instance;
}
