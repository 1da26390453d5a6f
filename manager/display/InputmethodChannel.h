#pragma once

#include <QMutex>
#include <QObject>
#include <QString>

#include "LogThrottle.h"
#include "UniqueFd.h"

#include <atomic>

namespace vexa::manager {

// The manager's end of "vexa_ime", the stream socket on which the container's
// input method takes the texts typed on the desktop: each text as its UTF-8
// bytes and one zero byte, with no reply. The container listens; this is the
// client, and one connection carries every text until it breaks.
class InputmethodChannel : public QObject
{
    Q_OBJECT

public:
    // The channel of the container whose socket folder is socketFolder; its
    // socket is "<socketFolder>/vexa_ime".
    explicit InputmethodChannel(const QString &socketFolder, QObject *parent = nullptr);
    ~InputmethodChannel() override;

    InputmethodChannel(const InputmethodChannel &) = delete;
    InputmethodChannel &operator=(const InputmethodChannel &) = delete;

    // Connects, trying for about ten seconds while the container is not yet
    // listening. False when the container folder is missing, the path does
    // not fit a socket address or nobody accepted in time.
    bool initSocket();
    // Closes the connection: -1, or the descriptor that was already not a
    // connection (negative).
    int cleanSocket();
    // Sends all length bytes: 0 when they are out, negative when there is no
    // connection or it broke; a broken connection is closed.
    int write_fully(const void *data, unsigned long length);

    // Whether a connection is open.
    bool connected() const { return sock.valid(); }
    // Makes a running initSocket() give up after its current attempt, and
    // every later one at once: for the channel's owner going away on another
    // thread.
    void cancel() { cancelled = true; }

    // Attempts of initSocket() and the pause after each failed one but the
    // last.
    static constexpr int kConnectAttempts = 101;
    static constexpr unsigned kRetryPauseUs = 100000;
    // Each connect and send gives up after this long; a container that has
    // stopped reading must not hold the caller for ever.
    static constexpr int kIoTimeoutMs = 3000;

private:
    vexa::UniqueFd sock;
    QMutex mutex;
    QString socketFolder;
    std::atomic<bool> cancelled{false};
    // Something else planted at the socket's name is said once a second,
    // however often the desktop sends text.
    vexa::LogThrottle plantedLines;
};

} // namespace vexa::manager
