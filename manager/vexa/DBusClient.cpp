#include "DBusClient.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariant>

#include <mutex>

namespace vexa::manager {

namespace {

const char kService[] = "cn.olvexos.Vexa";
const char kPath[] = "/cn/olvexos/Vexa";
const char kInterface[] = "cn.olvexos.Vexa";

std::recursive_mutex &creationLock()
{
    static std::recursive_mutex lock;
    return lock;
}

// One message per call, on the shared system bus connection, which Qt lets
// several threads use at once; a proxy object shared between the main and
// backend threads would not be safe.
QDBusMessage callDaemon(const QString &method, const QList<QVariant> &arguments)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(kService), QLatin1String(kPath),
                                                       QLatin1String(kInterface), method);
    call.setArguments(arguments);
    return QDBusConnection::systemBus().call(call);
}

int intResult(const QDBusMessage &reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return -1;
    bool ok = false;
    const int value = reply.arguments().first().toInt(&ok);
    return ok ? value : -1;
}

QString textResult(const QDBusMessage &reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return QString();
    return reply.arguments().first().toString();
}

} // namespace

std::atomic<DBusClient *> DBusClient::mInstance{nullptr};

DBusClient *DBusClient::getInstance()
{
    DBusClient *instance = mInstance.load(std::memory_order_acquire);
    if (instance)
        return instance;
    std::lock_guard<std::recursive_mutex> guard(creationLock());
    instance = mInstance.load(std::memory_order_relaxed);
    if (!instance) {
        instance = new DBusClient;
        mInstance.store(instance, std::memory_order_release);
    }
    return instance;
}

int DBusClient::Prepare(const QString &user, int uid)
{
    return intResult(callDaemon(QStringLiteral("Prepare"), {user, uid}));
}

int DBusClient::StopContainer(const QString &user, int uid)
{
    return intResult(callDaemon(QStringLiteral("StopContainer"), {user, uid}));
}

int DBusClient::StartContainer(const QString &user, int uid, int width, int height)
{
    return intResult(callDaemon(QStringLiteral("StartContainer"), {user, uid, width, height}));
}

bool DBusClient::SetPropOfContainer(const QString &user, int uid, const QString &prop, const QString &value)
{
    return callDaemon(QStringLiteral("SetPropOfContainer"), {user, uid, prop, value}).type()
        == QDBusMessage::ReplyMessage;
}

bool DBusClient::SetDefaultPropOfContainer(const QString &user, int uid, const QString &prop, const QString &value)
{
    return callDaemon(QStringLiteral("SetDefaultPropOfContainer"), {user, uid, prop, value}).type()
        == QDBusMessage::ReplyMessage;
}

QString DBusClient::GetPropOfContainer(const QString &user, int uid, const QString &prop)
{
    return textResult(callDaemon(QStringLiteral("GetPropOfContainer"), {user, uid, prop}));
}

QString DBusClient::GetDefaultPropOfContainer(const QString &user, int uid, const QString &prop)
{
    return textResult(callDaemon(QStringLiteral("GetDefaultPropOfContainer"), {user, uid, prop}));
}

void DBusClient::SetFocusOnContainer(const QString &user, int uid, int value)
{
    callDaemon(QStringLiteral("SetFocusOnContainer"), {user, uid, value});
}

void DBusClient::SetGlobalEnvironmentVariable(const QString &name, const QString &value)
{
    callDaemon(QStringLiteral("SetGlobalEnvironmentVariable"), {name, value});
}

} // namespace vexa::manager
