/*
 * Sends each container daemon call as a message of its own, blocking on the system bus, and reads
 * the reply's first argument as an int, a string or just whether a reply came.
 */
#include "ContainerDaemonClient.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QVariant>

namespace vexa {

namespace {

// A message of its own per call: a proxy object shared between the threads
// that call would not be safe, the connection is.
QDBusMessage callDaemon(const char *method, const QList<QVariant> &arguments)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QLatin1String(ContainerDaemonClient::kService), QLatin1String(ContainerDaemonClient::kPath),
        QLatin1String(ContainerDaemonClient::kInterface), QLatin1String(method));
    call.setArguments(arguments);
    // Blocks until a reply, an error or the bus time-out; an error comes back as an ErrorMessage,
    // which answered() rejects.
    return QDBusConnection::systemBus().call(call);
}

bool answered(const QDBusMessage &reply)
{
    return reply.type() == QDBusMessage::ReplyMessage;
}

int intResult(const QDBusMessage &reply)
{
    // Gives -1 for no reply, no arguments or a first value that is not an int, so a daemon that
    // answers -1 looks the same as no answer.
    if (!answered(reply) || reply.arguments().isEmpty())
        return -1;
    bool ok = false;
    const int value = reply.arguments().constFirst().toInt(&ok);
    return ok ? value : -1;
}

QString textResult(const QDBusMessage &reply)
{
    if (!answered(reply) || reply.arguments().isEmpty())
        return QString();
    // A null QString when there was no reply or no arguments.
    return reply.arguments().constFirst().toString();
}

} // namespace

int ContainerDaemonClient::Prepare(const QString &user, int uid)
{
    // qint32 fixes the D-Bus type of the uid as a signed 32-bit int.
    return intResult(callDaemon("Prepare", {user, qint32(uid)}));
}

int ContainerDaemonClient::StopContainer(const QString &user, int uid)
{
    return intResult(callDaemon("StopContainer", {user, qint32(uid)}));
}

bool ContainerDaemonClient::SetPropOfContainer(const QString &user, int uid, const QString &prop,
                                               const QString &value)
{
    // True for any reply message, whatever it carries.
    return answered(callDaemon("SetPropOfContainer", {user, qint32(uid), prop, value}));
}

bool ContainerDaemonClient::SetDefaultPropOfContainer(const QString &user, int uid, const QString &prop,
                                                      const QString &value)
{
    return answered(callDaemon("SetDefaultPropOfContainer", {user, qint32(uid), prop, value}));
}

QString ContainerDaemonClient::GetPropOfContainer(const QString &user, int uid, const QString &prop)
{
    return textResult(callDaemon("GetPropOfContainer", {user, qint32(uid), prop}));
}

void ContainerDaemonClient::SetFocusOnContainer(const QString &user, int uid, int value)
{
    // The reply is ignored, but the call still waits for it or for the time-out.
    callDaemon("SetFocusOnContainer", {user, qint32(uid), qint32(value)});
}

} // namespace vexa
