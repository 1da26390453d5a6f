#pragma once

#include <QByteArray>

#include <memory>
#include <sys/types.h>

class QMutex;

namespace vexa::bridge {
namespace reduced {
class UnixStream;
}
}

namespace vexa::bridge {

// The one container client of the sensor and GPS bridges. Their records go
// out from the D-Bus thread, so no wait on the client may be unbounded.
class ClientSocket
{
public:
    ClientSocket() = delete;

    // How long one record may take to reach a client that does not read.
    static constexpr int kSendTimeoutMs = 2000;

    // Where a failed accept is reported.
    enum class Report { Syslog, DebugOutput };

    // Accepts the next client, blocking the calling thread until one comes.
    // A failed accept is reported with `failure` (once for a run of
    // failures: at LOG_ERR, or on the debug output) and tried again after a
    // pause.
    static std::unique_ptr<bridge::reduced::UnixStream>
    acceptNext(bridge::reduced::UnixStream &listener, const char *failure, Report report = Report::Syslog);

    // Sends all of `record` within kSendTimeoutMs: a record cut short would
    // shift every later one the client reads. The byte count, or negative
    // when the client is gone or stalled.
    static ssize_t sendWhole(bridge::reduced::UnixStream &client, const QByteArray &record);

    // The record a client could not take goes to the next one that does:
    // clients are accepted as acceptNext() does until one takes `pending`
    // whole, and that one becomes `*client`. A client that left while it
    // waited in the queue (a container side restarted twice in a row) fails
    // the send and the next is taken, so the record is not lost with it.
    // The record is sent and the client kept under `lock`, the lock of
    // `*client`: no later record can reach the client before it, nor find no
    // client after it.
    static void handOn(bridge::reduced::UnixStream &listener, const QByteArray &pending, QMutex &lock,
                       std::unique_ptr<bridge::reduced::UnixStream> *client, const char *failure,
                       Report report = Report::Syslog);
};

} // namespace vexa::bridge
