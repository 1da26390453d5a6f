#pragma once

#include <QObject>
#include <QString>

#include "ControlServer.h"
#include "UniqueFd.h"

#include <functional>
#include <memory>
#include <mutex>

namespace vexa::appstream {

// The frame-buffer control server on vexa_front_control: a stream server
// outside the system sends mouse and wake-up commands and names the
// frame-buffer ("bo") server that the layer composer posts to. Several
// clients may be connected; each one's commands are carried out as they
// come, and none waits for another.
class SocketManager : public QObject, public ControlServer
{
    Q_OBJECT
public:
    explicit SocketManager(const QString &socketDirectory, QObject *parent = nullptr);
    ~SocketManager() override;

    // Connects the frame-buffer descriptor to the bo server at path.
    void connectBoServer(const char *path);
    // Drops the frame-buffer connection and tells the container daemon that
    // the container lost the focus: when the client that made the
    // connection is lost, or the last client is.
    void closeClient();

    // Runs use with the frame-buffer descriptor (-1 without a connection),
    // one use at a time. The use holds the connection itself: closeClient,
    // or a new connection, only lets go of it, so a post never writes to a
    // descriptor that was closed, and perhaps reused, half-way through, and
    // neither waits for a server that is slow to answer. When use sets
    // *drop, the connection is closed before anyone else can use it (unless
    // it was let go of already): an exchange that failed half-way leaves the
    // stream out of step.
    int withFrameBuffer(const std::function<int(int fd, bool *drop)> &use);
    int frameBufferFd() const;

signals:
    void requestSendMouseEvent(int type, int x, int y, int m_slot);
    void requestWakeupWindow();

private:
    // Carries out one command of the client fd.
    bool takeRecord(int fd, const uint8_t *record) override;
    void clientLost(int fd, RecordServer::Loss loss) override;

    // Guarded by m_frameBufferMutex, which is never held while a peer is
    // waited for; m_exchangeMutex keeps the uses apart.
    std::shared_ptr<vexa::UniqueFd> m_frameBuffer;
    // The client whose command 1 made the frame-buffer connection (-1:
    // none); only the serving thread uses it.
    int m_frameBufferClient = -1;
    QString m_userName;
    int m_uid = -1;

    mutable std::mutex m_frameBufferMutex;
    std::mutex m_exchangeMutex;
};

// The front-control thread: serves the clients until the server is stopped.
void runFrontControlServer(SocketManager *manager);

} // namespace vexa::appstream
