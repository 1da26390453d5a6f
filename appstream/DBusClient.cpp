#include "DBusClient.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QVariant>

namespace vexa::appstream {

namespace {

// Only a reply message counts; an error or a missing peer leaves the default.
QVariant firstReplyArgument(const QDBusMessage &reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return QVariant();
    return reply.arguments().constFirst();
}

} // namespace

DBusClient::DBusClient()
    : m_container(new QDBusInterface(QStringLiteral("cn.olvexos.Vexa"), QStringLiteral("/cn/olvexos/Vexa"),
                                     QStringLiteral("cn.olvexos.Vexa"), QDBusConnection::systemBus()))
    , m_manager(new QDBusInterface(QStringLiteral("cn.olvexos.Vexa.Manager"),
                                   QStringLiteral("/cn/olvexos/Vexa/Manager"),
                                   QStringLiteral("cn.olvexos.Vexa.Manager"), QDBusConnection::sessionBus()))
{
}

DBusClient::~DBusClient()
{
    delete m_container;
    delete m_manager;
}

void DBusClient::SetFocusOnContainer(const QString &user, int uid, int value)
{
    m_container->call(QStringLiteral("SetFocusOnContainer"), user, qint32(uid), qint32(value));
}

int DBusClient::Prepare(const QString &user, int uid)
{
    const QVariant result = firstReplyArgument(m_container->call(QStringLiteral("Prepare"), user, qint32(uid)));
    return result.isValid() ? result.toInt() : -1;
}

int DBusClient::StopContainer(const QString &user, int uid)
{
    const QVariant result =
        firstReplyArgument(m_container->call(QStringLiteral("StopContainer"), user, qint32(uid)));
    return result.isValid() ? result.toInt() : -1;
}

void DBusClient::closeAppById(int id)
{
    m_manager->call(QStringLiteral("closeAppById"), qint32(id));
}

void DBusClient::controlApp(int displayId, const QString &packageName, int code)
{
    m_manager->call(QStringLiteral("controlApp"), qint32(displayId), packageName, qint32(code));
}

QString DBusClient::getDisplayInformation()
{
    return firstReplyArgument(m_manager->call(QStringLiteral("getDisplayInformation"))).toString();
}

} // namespace vexa::appstream
