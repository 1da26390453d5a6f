#include "CameraService.h"

#include "ManagerLogTexts.h"
#include "PeerCredentials.h"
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

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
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

// Exactly these two, with their terminating zero, may be asked for.
const char kRequestableDevices[][12] = {"/dev/video1", "/dev/video2"};

// Sets the mode on the socket file we just bound, reached without following
// a link that could have been planted in its place.
void publishSocketFile(const QByteArray &path)
{
    if (const int error = vexa::unixsocket::setMode(path.constData(), kSocketMode))
        vexa::SysLog::log(LOG_ERR, "Camera: cannot set the mode of %s: %s", path.constData(), std::strerror(-error));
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
    // Wakes the accept, and a wait for a client's request; the worker
    // closes both sockets itself, so a number shut down here can be no
    // other descriptor.
    if (listening >= 0)
        ::shutdown(listening, SHUT_RDWR);
    if (serving >= 0)
        ::shutdown(serving, SHUT_RDWR);
}

int CameraService::capabilityVerdict(bool queried, std::uint32_t capabilities)
{
    if (!queried) {
        vexa::SysLog::log(LOG_ERR, vexa::manager::logtext::kCameraQueryFailed);
        return -1;
    }
    if (!(capabilities & V4L2_CAP_VIDEO_CAPTURE)) {
        vexa::SysLog::log(LOG_ERR, vexa::manager::logtext::kCameraNoCapture);
        return -1;
    }
    if (!(capabilities & V4L2_CAP_STREAMING)) {
        vexa::SysLog::log(LOG_ERR, vexa::manager::logtext::kCameraNoStreaming);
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

void CameraService::startWorker()
{
    const QByteArray path = QFile::encodeName(socketPath.isEmpty() ? defaultSocketPath() : socketPath);

    vexa::UniqueFd server(vexa::unixsocket::openSocket(SOCK_STREAM));
    if (!server.valid()) {
        vexa::SysLog::log(LOG_ERR, "Camera: cannot create communication socket");
        std::perror("cannot create communication socket");
        return;
    }

    // A cut path would name another socket: it is refused instead.
    if (const int bound = vexa::unixsocket::bindPath(server.get(), path.constData(),
                                                      vexa::unixsocket::Stale::RemoveAnything)) {
        vexa::SysLog::log(LOG_ERR, vexa::manager::logtext::kCameraBindFailed);
        errno = -bound;
        std::perror("cannot bind server socket");
        closeServer(std::move(server), path);
        return;
    }

    publishSocketFile(path);

    if (const int error = vexa::unixsocket::listenSocket(server.get(), 1)) {
        vexa::SysLog::log(LOG_ERR, "Camera: cannot listen the client connect request");
        errno = -error;
        std::perror("cannot listen the client connect request");
        closeServer(std::move(server), path);
        return;
    }

    {
        QMutexLocker lock(&stateMutex);
        if (stopping) {
            lock.unlock();
            closeServer(std::move(server), path);
            return;
        }
        listening = server.get();
    }

    bool firstChoiceUsed = false;
    for (;;) {
        // A signal is no failure of the socket: the accept is repeated.
        vexa::UniqueFd client(vexa::unixsocket::acceptPeer(server.get()));
        if (!client.valid()) {
            const int error = -client.get();
            bool stopped;
            {
                QMutexLocker lock(&stateMutex);
                stopped = stopping;
                listening = -1;
            }
            // An accept woken by stop() is the service ending as asked.
            if (!stopped) {
                vexa::SysLog::log(LOG_ERR, vexa::manager::logtext::kCameraAcceptFailed);
                errno = error;
                std::perror("cannot accept client connect request");
            }
            closeServer(std::move(server), path);
            return;
        }
        {
            QMutexLocker lock(&stateMutex);
            serving = client.get();
            if (stopping)
                ::shutdown(client.get(), SHUT_RDWR);
        }
        serveClient(std::move(client), firstChoiceUsed);
    }
}

void CameraService::closeServer(vexa::UniqueFd server, const QByteArray &path)
{
    server.reset();
    ::unlink(path.constData());
}

void CameraService::serveClient(vexa::UniqueFd client, bool &firstChoiceUsed)
{
    // The device goes to whoever connects: say who that was.
    vexa::PeerCredentials peer;
    if (vexa::peerCredentials(client.get(), &peer) == 0)
        vexa::SysLog::log(LOG_INFO, vexa::manager::logtext::kCameraClient, static_cast<unsigned>(peer.uid),
                          static_cast<int>(peer.pid));
    vexa::unixsocket::setReceiveTimeout(client.get(), kReceiveTimeoutSec * 1000);
    // A container that does not read must not hold the service either.
    vexa::unixsocket::setSendTimeout(client.get(), kReceiveTimeoutSec * 1000);
    std::memset(request, 0, sizeof(request));
    (void)::recv(client.get(), request, sizeof(request), 0);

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
            vexa::SysLog::log(LOG_ERR, vexa::manager::logtext::kCameraNoDevice);
            // No device that can capture: the container hears nothing, as
            // when nothing opened at all. A device that failed the check is
            // never handed out as if it were a camera.
            fd.reset();
            closeClient(std::move(client));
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
    fd.reset();
    closeClient(std::move(client));
}

void CameraService::closeClient(vexa::UniqueFd client)
{
    QMutexLocker lock(&stateMutex);
    serving = -1;
    client.reset();
}

} // namespace vexa::manager
