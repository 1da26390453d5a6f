// The short roads of one request each, timed from the peer's side, each
// round beside its floor in the same round:
//
// camera:      connect to the manager's vexa_camera, send a device path, get
//              the reply with the open device attached; beside: the same on a
//              raw socket served by a plain thread that opens and sends the
//              same file (connect, SCM_RIGHTS round trip, open and close);
//              and, as steps, that thread doing also, one after the other,
//              what the service does for each client besides (the client's
//              credentials and their log line, the two time-outs, the
//              capability check of the device, the queued notice of the
//              device handed out to a thread in a Qt event loop). The road
//              and its floors are timed round by round (bench/Rounds.h).
// sensor, gps: the D-Bus call (passAcceKey, passGpsData) until its record is
//              read on the container's socket (vexa_sensors, vexa_gps);
//              beside: a bare D-Bus round trip to the same daemon (start);
//              round by round, each after the same pause.
// displayinfo: getDisplayInformation of the manager, warm; beside: sayHello;
//              round by round.
//              "displayinfo_first" times one call only: the driver starts a
//              manager for each, so that it is the first (cold) call.
//
// Runs in a world set up by bench/device_roads.py, which names the socket
// folder in VEXA_BENCH_SOCKETS and the camera device in VEXA_BENCH_CAMERA.

#include "BenchSockets.h"
#include "Rounds.h"
#include "Samples.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusReply>
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/videodev2.h>
#include <memory>
#include <string>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bench::Clock;

std::string g_sockets;
std::string g_camera;

// -- camera ---------------------------------------------------------------------

constexpr size_t kCameraRequest = 24;

// One request as the container makes it: connect, send the path, read the
// three reply bytes and the descriptor, close both.
bool cameraRequest(const std::string &socketPath)
{
    const int fd = bench::connectUnix(socketPath);
    char request[kCameraRequest] = {};
    std::snprintf(request, sizeof(request), "%s", g_camera.c_str());
    bool ok = bench::writeFully(fd, request, g_camera.size() + 1);
    unsigned char reply[3] = {};
    iovec iov{reply, sizeof(reply)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ok = ok && ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC) == sizeof(reply) && reply[1] == 0;
    int device = -1;
    if (cmsghdr *header = CMSG_FIRSTHDR(&message))
        std::memcpy(&device, CMSG_DATA(header), sizeof(int));
    ::close(fd);
    if (device < 0)
        return false;
    ::close(device);
    return ok;
}

// What the camera service does for each client besides the hand-off itself,
// added one after the other to the raw server for the steps of the road.
enum ServiceSteps : unsigned {
    kHandOffOnly = 0,
    // The client's credentials and their log line.
    kClientLogLine = 1u << 0,
    // The receive and send time-outs of the client's socket.
    kTimeouts = 1u << 1,
    // VIDIOC_QUERYCAP on the opened device (the stand-in answers it).
    kCapabilityCheck = 1u << 2,
    // The device handed out, told to a thread waiting in a Qt event loop by a
    // queued call (the manager's main thread, which relays it on D-Bus).
    kQueuedNotice = 1u << 3,
    kAllServiceSteps = kClientLogLine | kTimeouts | kCapabilityCheck | kQueuedNotice,
    // The notice relayed by its receiver as a D-Bus signal on the session
    // bus, as the manager's main thread does.
    kDBusRelay = 1u << 4,
};

// The device handed out as the manager's main thread tells it on D-Bus.
void relayNotice(const QString &device)
{
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/bench/camera"), QStringLiteral("bench.camera"),
                                                     QStringLiteral("currentCameraDevice"));
    signal << device;
    QDBusConnection::sessionBus().send(signal);
}

// The floor: a listening socket served by a plain thread that reads the
// request, opens the same file, sends three bytes and the descriptor; with
// `steps`, also those steps of the service, in the service's order. The
// notice goes to `noticeReceiver`'s thread, or without one to a thread of the
// server's own.
class RawCameraServer
{
public:
    RawCameraServer(std::string path, unsigned steps, QObject *noticeReceiver = nullptr)
        : m_path(std::move(path))
        , m_steps(steps)
        , m_noticeReceiver(noticeReceiver ? noticeReceiver : &m_receiver)
    {
        m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        m_path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        ::unlink(m_path.c_str());
        if (::bind(m_listen, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0
            || ::listen(m_listen, 1) != 0)
            throw std::runtime_error("cannot listen on " + m_path);
        if ((m_steps & kQueuedNotice) && m_noticeReceiver == &m_receiver) {
            m_loop.start();
            m_receiver.moveToThread(&m_loop);
        }
        m_thread = std::thread([this] { serve(); });
    }

    ~RawCameraServer()
    {
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        if (m_loop.isRunning()) {
            m_loop.quit();
            m_loop.wait();
        }
        ::close(m_listen);
        ::unlink(m_path.c_str());
    }

    const std::string &path() const { return m_path; }

private:
    void serve()
    {
        while (!m_stop) {
            const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            if (m_steps & kClientLogLine) {
                ucred peer{};
                socklen_t length = sizeof(peer);
                if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0)
                    syslog(LOG_INFO, "Camera: client uid %u pid %d connected.", static_cast<unsigned>(peer.uid),
                           static_cast<int>(peer.pid));
            }
            if (m_steps & kTimeouts) {
                const timeval bound{3, 0};
                ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
                ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
            }
            char request[kCameraRequest] = {};
            (void)::recv(client, request, sizeof(request), 0);
            const int device = ::open(g_camera.c_str(), O_RDWR | O_CLOEXEC);
            if (m_steps & kCapabilityCheck) {
                v4l2_capability capability{};
                (void)::ioctl(device, VIDIOC_QUERYCAP, &capability);
            }
            if (m_steps & kQueuedNotice) {
                const QString handedOut = QString::fromStdString(g_camera);
                const bool relay = m_steps & kDBusRelay;
                QMetaObject::invokeMethod(
                    m_noticeReceiver,
                    [handedOut, relay] {
                        if (relay)
                            relayNotice(handedOut);
                        else
                            benchmark::DoNotOptimize(handedOut.size());
                    },
                    Qt::QueuedConnection);
            }
            unsigned char reply[3] = {0, 0, 0};
            iovec iov{reply, sizeof(reply)};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
            msghdr message{};
            message.msg_iov = &iov;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = CMSG_LEN(sizeof(int));
            cmsghdr *header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &device, sizeof(int));
            (void)::sendmsg(client, &message, MSG_NOSIGNAL);
            ::close(device);
            ::close(client);
        }
    }

    std::string m_path;
    unsigned m_steps = kHandOffOnly;
    int m_listen = -1;
    std::atomic<bool> m_stop{false};
    QThread m_loop;
    QObject m_receiver;
    QObject *m_noticeReceiver;
    std::thread m_thread;
};

const char kServeRawCamera[] = "--serve-raw-camera";

// The raw server with all the service's steps in a process of its own, as
// the manager is to the container: this program started again with
// kServeRawCamera, its notices relayed on D-Bus by its main thread. It ends
// when its standard input closes.
class RawCameraProcess
{
public:
    explicit RawCameraProcess(std::string path)
        : m_path(std::move(path))
    {
        int input[2];
        if (::pipe2(input, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        std::string program = "bench_devices_world";
        std::string option = kServeRawCamera;
        char *argv[] = {&program[0], &option[0], &m_path[0], nullptr};
        const int spawned = ::posix_spawn(&m_pid, "/proc/self/exe", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        m_input = input[1];
        if (spawned != 0)
            throw std::runtime_error("cannot start the raw camera process");
        // Until it listens.
        for (int i = 0; i < 500; ++i) {
            try {
                ::close(bench::connectUnix(m_path));
                return;
            } catch (const std::runtime_error &) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        throw std::runtime_error("the raw camera process does not listen on " + m_path);
    }

    ~RawCameraProcess()
    {
        ::close(m_input);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }

    const std::string &path() const { return m_path; }

private:
    std::string m_path;
    pid_t m_pid = -1;
    int m_input = -1;
};

int serveRawCamera(const std::string &path)
{
    std::unique_ptr<RawCameraServer> server;
    QObject mainThread;
    try {
        server = std::make_unique<RawCameraServer>(path, kAllServiceSteps | kDBusRelay, &mainThread);
    } catch (const std::runtime_error &error) {
        std::fprintf(stderr, "bench: %s\n", error.what());
        return 1;
    }
    std::thread([path] {
        char byte;
        while (::read(STDIN_FILENO, &byte, 1) > 0) {
        }
        ::unlink(path.c_str());
        std::_Exit(0);
    }).detach();
    return QCoreApplication::exec();
}

void camera(benchmark::State &state)
{
    // The manager logs under its ident with its process id, as it opened
    // syslog; the raw servers' lines carry the same.
    openlog("bench-camera", LOG_PID | LOG_NDELAY | LOG_NOWAIT, LOG_USER);
    struct Floor
    {
        const char *series;
        unsigned steps;
    };
    const Floor floors[] = {
        {"camera.raw", kHandOffOnly},
        {"camera.raw_log", kClientLogLine},
        {"camera.raw_log_timeouts", kClientLogLine | kTimeouts},
        {"camera.raw_log_timeouts_check", kClientLogLine | kTimeouts | kCapabilityCheck},
        {"camera.raw_steps", kAllServiceSteps},
    };
    std::vector<std::unique_ptr<RawCameraServer>> servers;
    std::vector<std::unique_ptr<bench::Samples>> samples;
    bench::Rounds rounds;
    for (const Floor &floor : floors) {
        servers.push_back(std::make_unique<RawCameraServer>(
            std::string("/tmp/vexa-bench-raw-") + floor.series, floor.steps));
        samples.push_back(std::make_unique<bench::Samples>(floor.series));
        rounds.add(*samples.back(), [server = servers.back().get()] { return cameraRequest(server->path()); },
                   "the raw server did not answer");
    }
    RawCameraProcess process("/tmp/vexa-bench-raw-camera.process");
    bench::Samples inProcess("camera.raw_process");
    rounds.add(inProcess, [&process] { return cameraRequest(process.path()); }, "the raw camera process did not answer");
    const std::string manager = g_sockets + "/vexa_camera";
    bench::Samples figure("camera");
    rounds.add(figure, [&manager] { return cameraRequest(manager); }, "the manager handed out no camera");
    if (rounds.run(state)) {
        figure.report(state);
        for (const auto &floor : samples)
            floor->report(state);
        inProcess.report(state);
    }
    closelog();
}

// -- D-Bus roads ----------------------------------------------------------------

QDBusMessage call(const char *service, const char *path, const char *method, const QVariantList &arguments = {})
{
    QDBusMessage message = QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(path),
                                                          QString::fromLatin1(service), QString::fromLatin1(method));
    message.setArguments(arguments);
    return message;
}

bool bareRoundTrip(const QDBusMessage &message)
{
    return QDBusConnection::sessionBus().call(message, QDBus::Block, 10000).type() == QDBusMessage::ReplyMessage;
}

// One round of a series after a pause of gapMs, the pause outside the time.
std::function<double()> afterGap(int gapMs, std::function<bool()> once)
{
    return [gapMs, once = std::move(once)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
        const Clock::time_point start = Clock::now();
        return once() ? bench::secondsBetween(start, Clock::now()) : -1.0;
    };
}

// A call whose effect is a record on a container socket: timed until the
// record is read; the reply is awaited afterwards, outside the time.
void recordRoad(benchmark::State &state, const char *series, const char *service, const char *method,
                const char *socketName, size_t recordSize, const char *reading, int gapMs, int greeting)
{
    const int container = bench::connectUnix(g_sockets + "/" + socketName);
    // A record that never comes fails the run instead of hanging it.
    const timeval limit{10, 0};
    ::setsockopt(container, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    const QDBusMessage bare = call(service, "/", "start");
    const QDBusMessage road = call(service, "/", method, {QString::fromLatin1(reading)});
    bench::Samples figure(series);
    bench::Samples floor(std::string(series) + ".raw");
    std::vector<unsigned char> record(recordSize);
    // The GPS bridge greets a new client with the last position.
    for (int i = 0; i < greeting; ++i) {
        if (!bench::readFully(container, record.data(), record.size())) {
            state.SkipWithError("no greeting on the container socket");
            ::close(container);
            return;
        }
    }
    // The sensor bridge drops readings that come within 100 ms of the one
    // before; the rounds are spaced wider, the floor's alike.
    bench::Rounds rounds;
    rounds.addMeasured(floor, afterGap(gapMs, [&bare] { return bareRoundTrip(bare); }), "no reply to start");
    rounds.addMeasured(figure,
                       [&, gapMs] {
                           std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
                           const Clock::time_point start = Clock::now();
                           QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(road, 10000);
                           if (!bench::readFully(container, record.data(), record.size()))
                               return -1.0;
                           const double seconds = bench::secondsBetween(start, Clock::now());
                           pending.waitForFinished();
                           return seconds;
                       },
                       "no record on the container socket");
    if (rounds.run(state)) {
        figure.report(state);
        floor.report(state);
    }
    ::close(container);
}

void sensor(benchmark::State &state)
{
    recordRoad(state, "sensor", "com.olvex.Vexa.sensor", "passAcceKey", "vexa_sensors", 128, "1.5:-2.5:9.8", 110, 0);
}

void gps(benchmark::State &state)
{
    recordRoad(state, "gps", "com.olvex.Vexa.gpsserver", "passGpsData", "vexa_gps", 65,
               "3954.4405,N,11623.4799,E", 2, 1);
}

const char kManager[] = "cn.olvexos.Vexa.Manager";
const char kManagerPath[] = "/cn/olvexos/Vexa/Manager";

void displayInfoWarm(benchmark::State &state)
{
    const QDBusMessage hello = call(kManager, kManagerPath, "sayHello");
    const QDBusMessage info = call(kManager, kManagerPath, "getDisplayInformation");
    bench::Samples figure("displayinfo.warm");
    bench::Samples floor("displayinfo.sayHello");
    bareRoundTrip(info);
    bench::Rounds rounds;
    rounds.add(floor, [&hello] { return bareRoundTrip(hello); }, "no reply to sayHello");
    rounds.add(figure, [&info] { return bareRoundTrip(info); }, "no reply to getDisplayInformation");
    if (rounds.run(state)) {
        figure.report(state);
        floor.report(state);
    }
}

// Only the first call of a manager's life; a sayHello after it for the floor.
void displayInfoFirst(benchmark::State &state)
{
    const QDBusMessage hello = call(kManager, kManagerPath, "sayHello");
    const QDBusMessage info = call(kManager, kManagerPath, "getDisplayInformation");
    bench::Samples figure("displayinfo.cold");
    bench::Samples floor("displayinfo.cold.sayHello");
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        if (!bareRoundTrip(info)) {
            state.SkipWithError("no reply to getDisplayInformation");
            break;
        }
        figure.add(start, Clock::now());
        start = Clock::now();
        bareRoundTrip(hello);
        floor.add(start, Clock::now());
    }
    figure.report(state);
    floor.report(state);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const char *device = std::getenv("VEXA_BENCH_CAMERA");
    g_camera = device ? device : "/dev/video0";
    if (argc == 3 && std::strcmp(argv[1], kServeRawCamera) == 0)
        return serveRawCamera(argv[2]);
    benchmark::Initialize(&argc, argv);
    const char *sockets = std::getenv("VEXA_BENCH_SOCKETS");
    if (!sockets) {
        std::fprintf(stderr, "bench: VEXA_BENCH_SOCKETS must be set (bench/device_roads.py sets it)\n");
        return 2;
    }
    g_sockets = sockets;
    benchmark::RegisterBenchmark("camera", camera)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("sensor", sensor)->Iterations(60)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("gps", gps)->Iterations(400)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("displayinfo_warm", displayInfoWarm)
        ->Iterations(400)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("displayinfo_first", displayInfoFirst)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
