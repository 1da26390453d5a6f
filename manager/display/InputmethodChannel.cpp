#include "InputmethodChannel.h"

#include "FdIo.h"
#include "NoFollow.h"
#include "SysLog.h"
#include "UniqueFd.h"
#include "UnixSocket.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace vexa::manager {

namespace {

// A connect that blocks (a listener whose queue is full) takes up to the
// I/O time-out per attempt; the whole sequence still ends about when the
// plain retries would.
constexpr qint64 kConnectDeadlineMs = 12000;

} // namespace

InputmethodChannel::InputmethodChannel(const QString &socketFolder, QObject *parent)
    : QObject(parent)
    , socketFolder(socketFolder)
{
}

InputmethodChannel::~InputmethodChannel()
{
    cleanSocket();
}

bool InputmethodChannel::initSocket()
{
    // No container folder, no container: the socket folder itself may still
    // be on its way.
    if (!QFileInfo(socketFolder).dir().exists())
        return false;

    const QByteArray path = QFile::encodeName(socketFolder + QStringLiteral("/vexa_ime"));
    // No listener can have bound a path longer than an address holds: refuse
    // it at once rather than wait for one.
    if (static_cast<size_t>(path.size()) > vexa::unixsocket::kMaxPathLength) {
        vexa::SysLog::log(LOG_ERR, "InputmethodChannel: the socket path %s is too long.", path.constData());
        return false;
    }

    QMutexLocker lock(&mutex);
    sock = vexa::unixsocket::openSocket(SOCK_STREAM);
    if (!sock.valid())
        return false;

    // On a Unix socket the send time-out bounds connect too.
    vexa::unixsocket::setSendTimeout(sock.get(), kIoTimeoutMs);

    // The container makes and writes its sockets folder: the socket is
    // reached by the folder's walk without following a link, so a link
    // planted in its place leads nowhere.
    QElapsedTimer elapsed;
    elapsed.start();
    for (int attempt = 1; attempt <= kConnectAttempts && !cancelled; ++attempt) {
        vexa::UniqueFd sockets(vexa::nofollow::openSocketFolder(QFile::encodeName(socketFolder).toStdString()));
        const int result = sockets.valid() ? vexa::nofollow::connectSocket(sock.get(), sockets.get(), "vexa_ime")
                                           : sockets.get();
        if (result == 0)
            return true;
        if (result == -ELOOP || result == -ENOTSOCK) {
            plantedLines.log(LOG_ERR, "not the container's socket",
                             "InputmethodChannel: %s is not the container's socket: %s.", path.constData(),
                             std::strerror(-result));
            break;
        }
        if (attempt == kConnectAttempts || elapsed.elapsed() >= kConnectDeadlineMs)
            break;
        ::usleep(kRetryPauseUs);
    }
    cleanSocket();
    return false;
}

int InputmethodChannel::cleanSocket()
{
    // Descriptor 0 is a connection like any other: the manager may run
    // without a standard input.
    sock.reset();
    return sock.get();
}

int InputmethodChannel::write_fully(const void *data, unsigned long length)
{
    if (!sock.valid())
        return -1;
    // All of it within the bound: a reader that slow counts as one that
    // stopped.
    if (vexa::writeAll(sock.get(), data, length, kIoTimeoutMs) != 0) {
        cleanSocket();
        return -1;
    }
    return 0;
}

} // namespace vexa::manager
