/*
 * Accepts and feeds a bridge's single container client. acceptNext retries failed accepts without
 * end, sendWhole bounds each write by kSendTimeoutMs, and handOn chains the two until a new client
 * takes the pending record.
 */
#include "ClientSocket.h"

#include "FdIo.h"
#include "SysLog.h"
#include "UnixSocket.h"
#include "reduced/UnixStream.h"

#include <QDebug>
#include <QMutexLocker>

#include <thread>

namespace vexa::bridge {

std::unique_ptr<bridge::reduced::UnixStream>
ClientSocket::acceptNext(bridge::reduced::UnixStream &listener, const char *failure, Report report)
{
    // Only the first failure of a run is reported, so a lasting fault logs one line rather than
    // one per pause.
    bool failing = false;
    for (;;) {
        std::unique_ptr<bridge::reduced::UnixStream> client(listener.acceptClient());
        if (client)
            return client;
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
    // A nonzero result from writeAll is passed back unchanged; zero means every byte went out, so
    // the full size is returned.
    if (const int error = vexa::writeAll(client.fd(), record.constData(), static_cast<size_t>(record.size()),
                                         kSendTimeoutMs))
        return error;
    return record.size();
}

void ClientSocket::handOn(bridge::reduced::UnixStream &listener, const QByteArray &pending, QMutex &lock,
                          std::unique_ptr<bridge::reduced::UnixStream> *client, const char *failure, Report report)
{
    for (;;) {
        std::unique_ptr<bridge::reduced::UnixStream> next = acceptNext(listener, failure, report);
        // The lock is taken only after the accept, so the blocking wait for a client never holds
        // it.
        QMutexLocker locker(&lock);
        if (sendWhole(*next, pending) >= 0) {
            *client = std::move(next);
            return;
        }
    }
}

} // namespace vexa::bridge
