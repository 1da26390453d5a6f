#include "ManagerClient.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>

#include <algorithm>
#include <chrono>
#include <thread>

namespace vexa::filewatcher {

namespace {

const char kManagerObject[] = "/cn/olvexos/Vexa/Manager";

// Waits for the answer of `call`, looking at `stop` in between. The bus's
// own time-out ends a call nobody answers. The pauses start short and grow to
// 10 ms: an answer comes in a fraction of a millisecond, and a fixed 10 ms
// pause held every record of a burst that long.
bool waitForReply(QDBusPendingCall &call, const std::atomic<bool> &stop)
{
    std::chrono::microseconds pause(50);
    while (!call.isFinished()) {
        if (stop)
            return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(10000));
    }
    return true;
}

} // namespace

// Plain messages rather than QDBusInterface: an interface object would
// introspect the manager when made, and nothing here needs more than the
// two calls.
bool ManagerClient::isManagerRunning(const std::atomic<bool> &stop)
{
    QDBusMessage message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                          QStringLiteral("/org/freedesktop/DBus"),
                                                          QStringLiteral("org.freedesktop.DBus"),
                                                          QStringLiteral("NameHasOwner"));
    message << QString::fromLatin1(kService);
    QDBusPendingCall call = QDBusConnection::sessionBus().asyncCall(message);
    if (!waitForReply(call, stop))
        return false;
    const QDBusMessage reply = call.reply();
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
           && reply.arguments().constFirst().toBool();
}

ManagerClient::Result ManagerClient::addOneRecord(const QString &path, const QString &mimeType,
                                                  const std::atomic<bool> &stop, QString *error)
{
    QDBusMessage message = QDBusMessage::createMethodCall(QString::fromLatin1(kService),
                                                          QString::fromLatin1(kManagerObject),
                                                          QString::fromLatin1(kService),
                                                          QStringLiteral("addOneRecord"));
    message << path << mimeType;
    QDBusPendingCall call = QDBusConnection::sessionBus().asyncCall(message);
    if (!waitForReply(call, stop))
        return Result::Stopped;
    const QDBusMessage reply = call.reply();
    if (reply.type() == QDBusMessage::ReplyMessage)
        return Result::Delivered;
    if (error)
        *error = reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
    return Result::Failed;
}

} // namespace vexa::filewatcher
