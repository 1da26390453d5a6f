#pragma once

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QString>

#include "AcceptGate.h"
#include "LogThrottle.h"
#include "UniqueFd.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <vector>

namespace vexa::manager {

// The manager's end of "vexa_camera": the container connects, may name a
// device, and gets back three bytes (0, a status, the device number) with
// the open host camera descriptor attached. The container never opens host
// devices itself.
//
// startWorker() is the server loop and keeps the thread it runs on for as
// long as the service serves; everything else may be called from any thread.
class CameraService : public QObject
{
    Q_OBJECT

public:
    // What the service learns from the host about its video devices. The
    // defaults open the node and ask the V4L2 driver; tests hand in a table.
    struct Host
    {
        // An open descriptor (close-on-exec) of the device at path, or -1.
        // noFollow: the path came from the container, so a link at that
        // name is not followed.
        std::function<int(const char *path, bool noFollow)> openDevice;
        // 0 when the device behind fd can capture video by streaming, -1
        // otherwise.
        std::function<int(int fd)> availableCamera;
        // Whether the host is the tarno hardware platform, where the
        // container may ask for one of two devices.
        std::function<bool()> isTarno;
    };

    explicit CameraService(QObject *parent = nullptr);
    // A service on a socket of its own, with its device setting read from
    // configFile and its host facts from host; an empty socketPath means the
    // user's container socket.
    CameraService(const QString &socketPath, const QString &configFile, Host host, QObject *parent = nullptr);
    ~CameraService() override;

    CameraService(const CameraService &) = delete;
    CameraService &operator=(const CameraService &) = delete;

    // The device handed out next, as set or as handed out last.
    QString currentDevice() const;

    // Makes a running startWorker() return at once, and a later one return
    // before it listens. Returns without waiting for the worker.
    void stop();

    // 0 when the device can capture video by streaming, -1 otherwise (with
    // the reason in the log).
    static int isAvailableCamera(int fd);
    // The decision of isAvailableCamera over what VIDIOC_QUERYCAP gave:
    // whether the query worked and its capabilities field.
    static int capabilityVerdict(bool queried, std::uint32_t capabilities);
    // Sends one reply: with fd >= 0 the bytes 0, 0, number and fd attached;
    // with a negative fd no descriptor, the status its negation's low byte
    // (1 where that is 0) and byte 2 zero. The sendmsg() result.
    int send_fd(int socket, int fd, int number);

    // The socket of the user's container.
    static QString defaultSocketPath();
    // The user's configuration file, whose group "camera" names the device.
    static QString defaultConfigFile();
    // The host as it is.
    static Host realHost();

signals:
    void sigCurrentCameraDevice(QString device);

public slots:
    // The server loop, until the socket cannot be set up or stop() is
    // called; no accept error ends it. Connections are taken in as they
    // come and wait for their request side by side, each for its own
    // receive time-out; each is then served in turn, so a peer that says
    // nothing holds up no other.
    void startWorker();
    // A non-empty device becomes the one handed out next.
    void setCameraDevice(const QString &device);

public:
    // Sizes of the request and the device path, with its terminating zero.
    static constexpr int kRequestSize = 24;
    static constexpr int kDevicePathSize = 24;
    // The highest number of "/dev/video%d" probed when the first choice
    // fails.
    static constexpr int kLastProbedDevice = 11;
    static constexpr int kReceiveTimeoutSec = 3;

private:
    struct Waiting;

    // Takes in every connection waiting at the listening socket through the
    // gate; false after an accept error it reported, when the listener
    // rests for a while.
    bool acceptClients(int server, std::vector<Waiting> &waiting);
    // Serves, in the order they came, each waiting client whose request is
    // in, whose peer hung up or whose time is up; polled[i] holds what a
    // poll found for waiting[i].
    void serveDue(std::vector<Waiting> &waiting, const pollfd *polled);
    // Reads the request of a client and serves it; a peer that is gone
    // (hung up without a word) is only closed.
    void serveClient(vexa::UniqueFd client, bool gone);
    // Closes the listening socket and removes its file.
    void closeServer(vexa::UniqueFd server, int folder, const std::string &name);

    QString socketPath;
    Host host;
    mutable QMutex deviceMutex;
    QString cameraDevice;
    // Counts setCameraDevice() calls, so that a hand-off does not overwrite
    // a device set while it was served.
    quint64 deviceGeneration = 0;

    char request[kRequestSize] = {};
    // Allocated on the first send and kept for every later one.
    std::unique_ptr<char[]> control;
    // Lines about peers: a flood costs a line a second per kind.
    vexa::LogThrottle peerLines;
    // The socket's peer rule, cap and accept errors.
    vexa::AcceptGate gate;
    // Set once the configured device was handed out, for the rest of the
    // worker's loop: every hand-off after is announced.
    bool firstChoiceUsed = false;

    QMutex stateMutex;
    bool stopping = false;
    int listening = -1;
};

} // namespace vexa::manager
