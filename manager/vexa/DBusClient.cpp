/*
 * Gives the process a single DBusClient, made on first use under a lock, and passes each call with
 * its arguments unchanged to the ContainerDaemonClient function of the same name, returning its
 * result as it is.
 */
#include "DBusClient.h"

#include "ContainerDaemonClient.h"

#include <mutex>

namespace vexa::manager {

namespace {

std::recursive_mutex &creationLock()
{
    static std::recursive_mutex lock;
    return lock;
}

} // namespace

std::atomic<DBusClient *> DBusClient::mInstance{nullptr};

DBusClient *DBusClient::getInstance()
{
    // The acquire load pairs with the release store below, so a thread that sees the pointer also
    // sees the finished object.
    DBusClient *instance = mInstance.load(std::memory_order_acquire);
    if (instance)
        return instance;
    std::lock_guard<std::recursive_mutex> guard(creationLock());
    // Checked again under the lock: two threads that both saw null would otherwise each make an
    // instance.
    instance = mInstance.load(std::memory_order_relaxed);
    if (!instance) {
        instance = new DBusClient;
        mInstance.store(instance, std::memory_order_release);
    }
    return instance;
}

int DBusClient::Prepare(const QString &user, int uid)
{
    return ContainerDaemonClient::Prepare(user, uid);
}

int DBusClient::StopContainer(const QString &user, int uid)
{
    return ContainerDaemonClient::StopContainer(user, uid);
}

bool DBusClient::SetPropOfContainer(const QString &user, int uid, const QString &prop, const QString &value)
{
    return ContainerDaemonClient::SetPropOfContainer(user, uid, prop, value);
}

bool DBusClient::SetDefaultPropOfContainer(const QString &user, int uid, const QString &prop, const QString &value)
{
    return ContainerDaemonClient::SetDefaultPropOfContainer(user, uid, prop, value);
}

QString DBusClient::GetPropOfContainer(const QString &user, int uid, const QString &prop)
{
    return ContainerDaemonClient::GetPropOfContainer(user, uid, prop);
}

} // namespace vexa::manager
