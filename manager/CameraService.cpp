#include "CameraService.h"

#include "NoFollow.h"
#include "PeerCredentials.h"
#include "SocketListener.h"
#include "SysLog.h"
#include "UniqueFd.h"
#include "UnixSocket.h"
#include "Utils.h"

#include "wire/CameraReply.h"

#include <QDir>
#include <QFile>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSettings>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace vexa::manager {

namespace {

// The container's side connects under other user ids.
constexpr mode_t kSocketMode = 0777;
// A burst of connections waits here until the service takes it in; the
// service takes in at most as many as it keeps.
constexpr int kBacklog = int(vexa::kMaxConnectionsPerSocket);
// The container asks for a camera a few at a time; more connections than
// any other socket keeps are a flood.
constexpr size_t kMaxClients = vexa::kMaxConnectionsPerSocket;

// Exactly these two, with their terminating zero, may be asked for.
const char kRequestableDevices[][12] = {"/dev/video1", "/dev/video2"};

// Says why the socket could not be published: the step's own line, then
// the path, the step and the system's reason, and the step on standard
// error.
void reportUnpublished(vexa::nofollow::ListenStep step, int error, const QByteArray &path)
{
    using Step = vexa::nofollow::ListenStep;
    const char *line = step == Step::Open     ? "Camera: cannot create communication socket"
                       : step == Step::Listen ? "Camera: cannot listen the client connect request"
                       : step == Step::Mode   ? nullptr
                                              : "Camera: cannot bind server socket";
    const char *shown = step == Step::Open     ? "cannot create communication socket"
                        : step == Step::Listen ? "cannot listen the client connect request"
                                               : "cannot bind server socket";
    if (line)
        vexa::SysLog::log(LOG_ERR, "%s", line);
    vexa::SysLog::log(LOG_ERR, "Camera: cannot publish %s (%s): %s", path.constData(),
                      vexa::nofollow::listenStepName(step), std::strerror(-error));
    errno = -error;
    std::perror(shown);
}

} // namespace

CameraService::CameraService(QObject *parent)
    : CameraService(QString(), defaultConfigFile(), realHost(), parent)
{
}

CameraService::CameraService(const QString &socketPath, const QString &configFile, Host host, QObject *parent)
    : QObject(parent)
    , socketPath(socketPath)
    , host(std::move(host))
    , gate("vexa_camera", [this](int error, unsigned leftOut) {
        {
            // An accept woken by stop() is the service ending as asked.
            QMutexLocker lock(&stateMutex);
            if (stopping)
                return;
        }
        vexa::LogThrottle::write(LOG_ERR, leftOut, "Camera: Cannot accept client connect request");
        errno = error;
        std::perror("cannot accept client connect request");
    })
{
    if (QFile::exists(configFile)) {
        QSettings settings(configFile, QSettings::IniFormat);
        settings.setIniCodec("UTF-8");
        settings.beginGroup(QStringLiteral("camera"));
        cameraDevice = settings.value(QStringLiteral("device"), QString()).toString();
    }
}

CameraService::~CameraService() = default;

QString CameraService::defaultSocketPath()
{
    return Utils::containerSocketsPath() + QStringLiteral("/vexa_camera");
}

QString CameraService::defaultConfigFile()
{
    return QDir::homePath() + QStringLiteral("/.config/vexa/vexa.ini");
}

CameraService::Host CameraService::realHost()
{
    Host host;
    host.openDevice = [](const char *path, bool noFollow) {
        return ::open(path, O_RDWR | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
    };
    host.availableCamera = &CameraService::isAvailableCamera;
    host.isTarno = &Utils::isTarnoHWPlatform;
    return host;
}

QString CameraService::currentDevice() const
{
    QMutexLocker lock(&deviceMutex);
    return cameraDevice;
}

void CameraService::setCameraDevice(const QString &device)
{
    if (device.isEmpty())
        return;
    QMutexLocker lock(&deviceMutex);
    cameraDevice = device;
    ++deviceGeneration;
}

void CameraService::stop()
{
    QMutexLocker lock(&stateMutex);
    stopping = true;
    // Wakes the worker's wait; the worker closes the socket itself, so a
    // number shut down here can be no other descriptor.
    if (listening >= 0)
        ::shutdown(listening, SHUT_RDWR);
}

int CameraService::capabilityVerdict(bool queried, std::uint32_t capabilities)
{
    if (!queried) {
        vexa::SysLog::log(LOG_ERR, "Camera: Error opening device: unable to query device.");
        return -1;
    }
    if (!(capabilities & V4L2_CAP_VIDEO_CAPTURE)) {
        vexa::SysLog::log(LOG_ERR, "Camera: Error opening device: video capture not supported.");
        return -1;
    }
    if (!(capabilities & V4L2_CAP_STREAMING)) {
        vexa::SysLog::log(LOG_ERR, "Camera: Capture device does not support streaming i/o");
        return -1;
    }
    return 0;
}

int CameraService::isAvailableCamera(int fd)
{
    v4l2_capability capability{};
    const bool queried = ::ioctl(fd, VIDIOC_QUERYCAP, &capability) == 0;
    return capabilityVerdict(queried, queried ? capability.capabilities : 0);
}

int CameraService::send_fd(int socket, int fd, int number)
{
    vexa::wire::CameraReply reply;
    if (fd >= 0) {
        reply.number = static_cast<uint8_t>(number & 0xff);
    } else {
        const uint8_t status = static_cast<uint8_t>((-static_cast<long>(fd)) & 0xff);
        reply.status = status ? status : 1;
    }
    uint8_t data[vexa::wire::CameraReply::kSize];
    vexa::wire::encodeCameraReply(reply, data);
    iovec iov{};
    iov.iov_base = data;
    iov.iov_len = sizeof(data);
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;

    if (fd >= 0) {
        if (!control)
            control.reset(new char[CMSG_LEN(sizeof(int))]);
        std::memset(control.get(), 0, CMSG_LEN(sizeof(int)));
        message.msg_control = control.get();
        message.msg_controllen = CMSG_LEN(sizeof(int));
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    }
    return static_cast<int>(::sendmsg(socket, &message, MSG_NOSIGNAL));
}

struct CameraService::Waiting
{
    vexa::UniqueFd client;
    std::chrono::steady_clock::time_point until;
};

void CameraService::startWorker()
{
    const QString path = socketPath.isEmpty() ? defaultSocketPath() : socketPath;
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const std::string name = QFile::encodeName(path.mid(slash + 1)).toStdString();
    const QByteArray shown = QFile::encodeName(path);

    // The container writes its socket folder: it is reached by the walk, a
    // link there is refused, and only a socket at the name is replaced.
    vexa::UniqueFd folder(socketPath.isEmpty()
                              ? vexa::nofollow::openSocketFolder()
                              : vexa::nofollow::openSocketFolder(QFile::encodeName(path.left(slash)).toStdString()));
    vexa::nofollow::ListenStep step = vexa::nofollow::ListenStep::Folder;
    vexa::UniqueFd server(folder.valid() ? vexa::nofollow::listenSocket(folder.get(), name,
                                                                       vexa::unixsocket::Stale::RemoveSocket,
                                                                       kSocketMode, kBacklog, &step)
                                         : vexa::UniqueFd(folder.error()));
    if (!server.valid()) {
        reportUnpublished(step, server.error(), shown);
        return;
    }
    // Waited on with poll(): accepts never block.
    ::fcntl(server.get(), F_SETFL, ::fcntl(server.get(), F_GETFL) | O_NONBLOCK);

    {
        QMutexLocker lock(&stateMutex);
        if (stopping) {
            lock.unlock();
            closeServer(std::move(server), folder.get(), name);
            return;
        }
        listening = server.get();
    }

    using Clock = std::chrono::steady_clock;
    firstChoiceUsed = false;
    std::vector<Waiting> waiting;
    std::vector<pollfd> polled;
    // After an accept error the listener rests until then; the waiting
    // clients are served meanwhile.
    Clock::time_point listenerRests;
    for (;;) {
        const bool resting = Clock::now() < listenerRests;
        // poll() passes over a negative descriptor.
        polled.assign(1, pollfd{resting ? -1 : server.get(), POLLIN, 0});
        Clock::time_point next = resting ? listenerRests : Clock::time_point::max();
        for (const Waiting &w : waiting) {
            polled.push_back(pollfd{w.client.get(), POLLIN, 0});
            next = std::min(next, w.until);
        }
        int timeout = -1;
        if (next != Clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
            timeout = int(std::max<std::chrono::milliseconds::rep>(0, left.count()));
        }
        const int ready = ::poll(polled.data(), polled.size(), timeout);
        const int pollError = errno;
        {
            QMutexLocker lock(&stateMutex);
            if (stopping)
                break;
        }
        if (ready < 0) {
            if (pollError != EINTR && gate.failed(pollError) == vexa::AcceptGate::Outcome::Failed)
                listenerRests = Clock::now() + vexa::unixsocket::kAcceptBackoff;
            continue;
        }

        serveDue(waiting, polled.data() + 1);

        // A listener in trouble (POLLERR, POLLHUP) shows it at the accept.
        if (polled[0].revents != 0 && !acceptClients(server.get(), waiting))
            listenerRests = Clock::now() + vexa::unixsocket::kAcceptBackoff;
    }

    {
        QMutexLocker lock(&stateMutex);
        listening = -1;
    }
    waiting.clear();
    closeServer(std::move(server), folder.get(), name);
}

bool CameraService::acceptClients(int server, std::vector<Waiting> &waiting)
{
    // At the cap, the waiting peers that hung up or whose request is in
    // are served (one that hung up without a word is only closed) to make
    // room.
    const vexa::AcceptGate::Clients clients{kMaxClients, [&waiting] { return waiting.size(); }, [&] {
                                                std::vector<pollfd> polled;
                                                for (const Waiting &w : waiting)
                                                    polled.push_back(pollfd{w.client.get(), POLLIN, 0});
                                                if (::poll(polled.data(), polled.size(), 0) >= 0)
                                                    serveDue(waiting, polled.data());
                                            }};
    for (;;) {
        vexa::UniqueFd client;
        switch (gate.accept(server, SOCK_NONBLOCK, &client, clients)) {
        case vexa::AcceptGate::Outcome::Admitted:
            break;
        case vexa::AcceptGate::Outcome::Refused:
        case vexa::AcceptGate::Outcome::Passed:
            continue;
        case vexa::AcceptGate::Outcome::Empty:
            return true;
        case vexa::AcceptGate::Outcome::Failed:
            return false;
        }
        // The device goes to whoever connects: say who that was.
        vexa::PeerCredentials peer;
        if (vexa::peerCredentials(client.get(), &peer) == 0)
            peerLines.log(LOG_INFO, "client", "Camera: client uid %u pid %d connected.",
                          static_cast<unsigned>(peer.uid), static_cast<int>(peer.pid));
        waiting.push_back(
            Waiting{std::move(client), std::chrono::steady_clock::now() + std::chrono::seconds(kReceiveTimeoutSec)});
    }
}

void CameraService::serveDue(std::vector<Waiting> &waiting, const pollfd *polled)
{
    const auto now = std::chrono::steady_clock::now();
    std::vector<Waiting> still;
    for (size_t i = 0; i < waiting.size(); ++i) {
        if (polled[i].revents != 0 || waiting[i].until <= now)
            serveClient(std::move(waiting[i].client), (polled[i].revents & POLLHUP) != 0);
        else
            still.push_back(std::move(waiting[i]));
    }
    waiting.swap(still);
}

void CameraService::closeServer(vexa::UniqueFd server, int folder, const std::string &name)
{
    server.reset();
    vexa::nofollow::removeStaleSocket(folder, name, vexa::unixsocket::Stale::RemoveSocket);
}

void CameraService::serveClient(vexa::UniqueFd client, bool gone)
{
    // Whatever came within the receive time-out, read once; the client's
    // socket does not block, so neither the read nor the reply can wait.
    std::memset(request, 0, sizeof(request));
    // A peer that hung up without a word takes no reply: no device is
    // opened, none announced, for a connection that is closed already (a
    // flood of connect-and-close costs nothing but the accepts).
    if (::recv(client.get(), request, sizeof(request), MSG_DONTWAIT) == 0 && gone)
        return;

    char current[kDevicePathSize] = {};
    bool fromContainer = false;
    quint64 generation;
    {
        QMutexLocker lock(&deviceMutex);
        generation = deviceGeneration;
        if (host.isTarno()) {
            for (const char *device : kRequestableDevices) {
                if (std::memcmp(request, device, sizeof(kRequestableDevices[0])) == 0) {
                    std::memcpy(current, device, sizeof(kRequestableDevices[0]));
                    fromContainer = true;
                }
            }
        }
        if (!fromContainer) {
            const QByteArray configured = cameraDevice.toUtf8().left(kDevicePathSize - 1);
            std::memcpy(current, configured.constData(), static_cast<size_t>(configured.size()));
        }
    }

    vexa::UniqueFd fd(host.openDevice(current, fromContainer));
    if (fd.valid() && host.availableCamera(fd.get()) == 0) {
        firstChoiceUsed = true;
    } else {
        bool usable = false;
        for (int i = 0; i <= kLastProbedDevice && !usable; ++i) {
            fd.reset();
            char probe[kDevicePathSize];
            std::snprintf(probe, sizeof(probe), "/dev/video%d", i);
            if (std::strcmp(probe, current) == 0)
                continue;
            fd.reset(host.openDevice(probe, true));
            std::memcpy(current, probe, sizeof(probe));
            usable = fd.valid() && host.availableCamera(fd.get()) == 0;
        }
        if (!usable) {
            vexa::SysLog::log(LOG_ERR, "open vexa camera error\n");
            // No device that can capture: the container hears nothing, as
            // when nothing opened at all. A device that failed the check is
            // never handed out as if it were a camera.
            return;
        }
    }

    const QString handedOut = QString::fromLatin1(current);
    {
        QMutexLocker lock(&deviceMutex);
        // A device set while this request was served is the user's newer
        // choice; it is kept for the next request.
        if (deviceGeneration == generation)
            cameraDevice = handedOut;
    }
    if (firstChoiceUsed)
        emit sigCurrentCameraDevice(handedOut);

    // Compiled once, not for every request.
    static const QRegularExpression trailingDigits(QStringLiteral("\\d+$"));
    int number = 0;
    const QRegularExpressionMatch digits = trailingDigits.match(handedOut);
    if (digits.hasMatch())
        number = digits.captured(0).toInt();

    send_fd(client.get(), fd.get(), number);
}

} // namespace vexa::manager
