#include "InputmethodChannel.h"

#include "UserIdentity.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutexLocker>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// A connect that blocks (a listener whose queue is full) takes up to the
// I/O time-out per attempt; the whole sequence still ends about when the
// plain retries would.
constexpr qint64 kConnectDeadlineMs = 12000;

} // namespace

InputmethodChannel::InputmethodChannel(QObject *parent)
    : InputmethodChannel(UserIdentity::containerPath(), parent)
{
}

InputmethodChannel::InputmethodChannel(const QString &containerDir, QObject *parent)
    : QObject(parent)
    , containerDir(containerDir)
{
}

InputmethodChannel::~InputmethodChannel()
{
    cleanSocket();
}

bool InputmethodChannel::initSocket()
{
    if (!QDir(containerDir).exists())
        return false;

    const QByteArray path = QFile::encodeName(containerDir + QStringLiteral("/sockets/vexa_ime"));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A cut path would name another socket: refuse it instead.
    if (static_cast<size_t>(path.size()) >= sizeof(addr.sun_path)) {
        syslog(LOG_ERR, "InputmethodChannel: the socket path %s is too long.", path.constData());
        return false;
    }
    std::memcpy(addr.sun_path, path.constData(), static_cast<size_t>(path.size()));

    QMutexLocker lock(&mutex);
    sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return false;

    // On a Unix socket the send time-out bounds connect too.
    timeval timeout{};
    timeout.tv_sec = kIoTimeoutMs / 1000;
    timeout.tv_usec = (kIoTimeoutMs % 1000) * 1000;
    ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));

    QElapsedTimer elapsed;
    elapsed.start();
    for (int attempt = 1; attempt <= kConnectAttempts && !cancelled; ++attempt) {
        if (::connect(sock, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) == 0)
            return true;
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
    if (sock >= 0) {
        ::close(sock);
        sock = -1;
    }
    return sock;
}

int InputmethodChannel::write_fully(const void *data, unsigned long length)
{
    if (sock < 0)
        return -1;
    const char *bytes = static_cast<const char *>(data);
    unsigned long sent = 0;
    QElapsedTimer elapsed;
    elapsed.start();
    while (sent < length) {
        const ssize_t n = ::send(sock, bytes + sent, length - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            cleanSocket();
            return static_cast<int>(n);
        }
        sent += static_cast<unsigned long>(n);
        // A send that timed out after part of the text went out returns
        // that part; a reader that slow counts as one that stopped.
        if (sent < length && elapsed.hasExpired(kIoTimeoutMs)) {
            cleanSocket();
            return -1;
        }
    }
    return 0;
}
