#include "ClientSocket.h"

#include "SysLog.h"
#include "UnixSocket.h"
#include "reduced/UnixStream.h"

#include <QDebug>
#include <QElapsedTimer>

#include <thread>

namespace vexa::bridge {

std::unique_ptr<bridge::reduced::UnixStream>
ClientSocket::acceptNext(bridge::reduced::UnixStream &listener, const char *failure, Report report)
{
    bool failing = false;
    for (;;) {
        std::unique_ptr<bridge::reduced::UnixStream> client(listener.acceptClient());
        if (client) {
            vexa::unixsocket::setSendTimeout(client->fd(), kSendTimeoutMs);
            return client;
        }
        if (!failing && report == Report::Syslog)
            vexa::SysLog::log(LOG_ERR, "%s", failure);
        else if (!failing)
            qDebug().noquote() << failure;
        failing = true;
        std::this_thread::sleep_for(vexa::unixsocket::kAcceptBackoff);
    }
}

ssize_t ClientSocket::sendWhole(bridge::reduced::UnixStream &client, const QByteArray &record)
{
    QElapsedTimer clock;
    clock.start();
    ssize_t sent = 0;
    while (sent < record.size()) {
        const ssize_t n = client.sendOnce(record.constData() + sent,
                                          static_cast<uint64_t>(record.size() - sent));
        if (n <= 0)
            return -1;
        sent += n;
        if (sent < record.size() && clock.hasExpired(kSendTimeoutMs))
            return -1;
    }
    return sent;
}

std::unique_ptr<bridge::reduced::UnixStream>
ClientSocket::handOn(bridge::reduced::UnixStream &listener, const QByteArray &pending, const char *failure,
                     Report report)
{
    for (;;) {
        std::unique_ptr<bridge::reduced::UnixStream> client = acceptNext(listener, failure, report);
        if (sendWhole(*client, pending) >= 0)
            return client;
    }
}

} // namespace vexa::bridge
