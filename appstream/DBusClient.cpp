/*
 * Forwards the container calls to ContainerDaemonClient. The manager calls go through one
 * QDBusInterface on the session bus, created in the constructor and deleted in the destructor.
 * Each call blocks until a reply arrives. Only getDisplayInformation reads the reply, taking the
 * first argument of a proper reply message.
 */
#include "DBusClient.h"

#include "ContainerDaemonClient.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QVariant>

namespace vexa::appstream {

namespace {

// Only a reply message counts; an error or a missing peer leaves the default.
QVariant firstReplyArgument(const QDBusMessage &reply)
{
    // An error reply, or one with no arguments, gives an invalid QVariant, which toString turns
    // into an empty text.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return QVariant();
    return reply.arguments().constFirst();
}

} // namespace

DBusClient::DBusClient()
    : m_manager(new QDBusInterface(QStringLiteral("cn.olvexos.Vexa.Manager"),
                                   QStringLiteral("/cn/olvexos/Vexa/Manager"),
                                   QStringLiteral("cn.olvexos.Vexa.Manager"), QDBusConnection::sessionBus()))
{
}

DBusClient::~DBusClient()
{
    delete m_manager;
}

void DBusClient::SetFocusOnContainer(const QString &user, int uid, int value)
{
    // A static call that uses none of this object's state.
    ContainerDaemonClient::SetFocusOnContainer(user, uid, value);
}

int DBusClient::Prepare(const QString &user, int uid)
{
    return ContainerDaemonClient::Prepare(user, uid);
}

int DBusClient::StopContainer(const QString &user, int uid)
{
    return ContainerDaemonClient::StopContainer(user, uid);
}

void DBusClient::closeAppById(int id)
{
    // The reply is discarded, errors included.
    m_manager->call(QStringLiteral("closeAppById"), qint32(id));
}

void DBusClient::controlApp(int displayId, const QString &packageName, int code)
{
    // qint32 fixes the marshalled type as a D-Bus int32.
    m_manager->call(QStringLiteral("controlApp"), qint32(displayId), packageName, qint32(code));
}

QString DBusClient::getDisplayInformation()
{
    return firstReplyArgument(m_manager->call(QStringLiteral("getDisplayInformation"))).toString();
}

} // namespace vexa::appstream
