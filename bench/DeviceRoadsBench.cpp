// The short roads of one request each, timed from the peer's side, each
// round beside its floor in the same round:
//
// camera:      connect to the manager's vexa_camera, send a device path, get
//              the reply with the open device attached; beside: the same on a
//              raw socket served by a plain thread that opens and sends the
//              same file (connect, SCM_RIGHTS round trip, open and close);
//              and, as a step, that thread doing also what the service does
//              for each client besides (its credentials and their log line,
//              the two time-outs, the capability check of the device).
// sensor, gps: the D-Bus call (passAcceKey, passGpsData) until its record is
//              read on the container's socket (vexa_sensors, vexa_gps);
//              beside: a bare D-Bus round trip to the same daemon (start).
// displayinfo: getDisplayInformation of the manager, warm; beside: sayHello.
//              "displayinfo_first" times one call only: the driver starts a
//              manager for each, so that it is the first (cold) call.
//
// Runs in a world set up by bench/device_roads.py, which names the socket
// folder in VEXA_BENCH_SOCKETS and the camera device in VEXA_BENCH_CAMERA.

#include "BenchSockets.h"
#include "Samples.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusReply>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/time.h>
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

// The floor: a listening socket served by a plain thread that reads the
// request, opens the same file, sends three bytes and the descriptor.
class RawCameraServer
{
public:
    // withServiceSteps: also what the camera service does per client besides
    // the hand-off itself.
    explicit RawCameraServer(std::string path, bool withServiceSteps = false)
        : m_path(std::move(path))
        , m_serviceSteps(withServiceSteps)
    {
        m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        m_path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        ::unlink(m_path.c_str());
        if (::bind(m_listen, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0
            || ::listen(m_listen, 1) != 0)
            throw std::runtime_error("cannot listen on " + m_path);
        m_thread = std::thread([this] { serve(); });
    }

    ~RawCameraServer()
    {
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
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
            if (m_serviceSteps) {
                ucred peer{};
                socklen_t length = sizeof(peer);
                if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0)
                    syslog(LOG_INFO, "Camera: client uid %u pid %d connected.", static_cast<unsigned>(peer.uid),
                           static_cast<int>(peer.pid));
                const timeval bound{2, 0};
                ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
                ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
            }
            char request[kCameraRequest] = {};
            (void)::recv(client, request, sizeof(request), 0);
            const int device = ::open(g_camera.c_str(), O_RDWR | O_CLOEXEC);
            if (m_serviceSteps) {
                v4l2_capability capability{};
                (void)::ioctl(device, VIDIOC_QUERYCAP, &capability);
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
    bool m_serviceSteps = false;
    int m_listen = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void camera(benchmark::State &state)
{
    RawCameraServer raw("/tmp/vexa-bench-raw-camera");
    RawCameraServer rawWithSteps("/tmp/vexa-bench-raw-camera-steps", true);
    const std::string manager = g_sockets + "/vexa_camera";
    bench::Samples figure("camera");
    bench::Samples floor("camera.raw");
    bench::Samples floorWithSteps("camera.raw_steps");
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        if (!cameraRequest(raw.path())) {
            state.SkipWithError("the raw server did not answer");
            return;
        }
        floor.add(start, Clock::now());
        start = Clock::now();
        if (!cameraRequest(rawWithSteps.path())) {
            state.SkipWithError("the raw server did not answer");
            return;
        }
        floorWithSteps.add(start, Clock::now());
        start = Clock::now();
        if (!cameraRequest(manager)) {
            state.SkipWithError("the manager handed out no camera");
            return;
        }
        figure.add(start, Clock::now());
    }
    figure.report(state);
    floor.report(state);
    floorWithSteps.report(state);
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
    for (auto _ : state) {
        // The sensor bridge drops readings that come within 100 ms of the
        // one before; the rounds are spaced wider.
        std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
        Clock::time_point start = Clock::now();
        if (!bareRoundTrip(bare)) {
            state.SkipWithError("no reply to start");
            break;
        }
        floor.add(start, Clock::now());

        start = Clock::now();
        QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(road, 10000);
        if (!bench::readFully(container, record.data(), record.size())) {
            state.SkipWithError("no record on the container socket");
            break;
        }
        figure.add(start, Clock::now());
        pending.waitForFinished();
    }
    figure.report(state);
    floor.report(state);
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
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        if (!bareRoundTrip(hello)) {
            state.SkipWithError("no reply to sayHello");
            break;
        }
        floor.add(start, Clock::now());
        start = Clock::now();
        if (!bareRoundTrip(info)) {
            state.SkipWithError("no reply to getDisplayInformation");
            break;
        }
        figure.add(start, Clock::now());
    }
    figure.report(state);
    floor.report(state);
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
    benchmark::Initialize(&argc, argv);
    const char *sockets = std::getenv("VEXA_BENCH_SOCKETS");
    const char *device = std::getenv("VEXA_BENCH_CAMERA");
    if (!sockets) {
        std::fprintf(stderr, "bench: VEXA_BENCH_SOCKETS must be set (bench/device_roads.py sets it)\n");
        return 2;
    }
    g_sockets = sockets;
    g_camera = device ? device : "/dev/video0";
    benchmark::RegisterBenchmark("camera", camera)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);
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
