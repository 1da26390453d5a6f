#include "ManagerClient.h"

#include <QDBusConnection>
#include <QDBusMessage>

namespace vexa {

namespace {

const char kManagerService[] = "cn.olvexos.Vexa.Manager";
const char kManagerObject[] = "/cn/olvexos/Vexa/Manager";

} // namespace

// Plain messages rather than QDBusInterface: an interface object would
// introspect the manager on the main thread when made, and nothing here
// needs more than the two calls.
bool ManagerClient::isManagerRunning()
{
    if (managerKnownRunning)
        return true;
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                       QStringLiteral("/org/freedesktop/DBus"),
                                                       QStringLiteral("org.freedesktop.DBus"),
                                                       QStringLiteral("NameHasOwner"));
    call << QString::fromLatin1(kManagerService);
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block);
    managerKnownRunning = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
                          && reply.arguments().constFirst().toBool();
    return managerKnownRunning;
}

void ManagerClient::addOneRecord(const QString &path, const QString &mimeType)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kManagerService),
                                                       QString::fromLatin1(kManagerObject),
                                                       QString::fromLatin1(kManagerService),
                                                       QStringLiteral("addOneRecord"));
    call << path << mimeType;
    QDBusConnection::sessionBus().call(call, QDBus::Block);
}

} // namespace vexa
