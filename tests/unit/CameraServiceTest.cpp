/*
 * Drives the camera service through its UNIX socket the way the container does. A test writes the
 * configuration file, fills FakeHost's table of devices, starts the service's worker on a thread,
 * sends a request, closes its sending side and reads back the three-byte reply with any descriptor
 * passed along. FakeHost stands in for the host's device calls: it records each open with its
 * no-follow flag and answers the capability check from its table, so tests can compare the opens
 * made and count the descriptors still held. Announcements of sigCurrentCameraDevice arrive on the
 * worker thread and are kept under a mutex, and syslog lines are captured per test. Separate tests
 * cover send_fd's byte layout, the capability verdict and the ways publishing the socket can fail.
 */
#include "CameraService.h"

#include "DescriptorLimit.h"
#include "QtPrinters.h"
#include "SyslogCapture.h"
#include "UniqueFd.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace vexa::manager;

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The two V4L2 capability bits that the verdict cases combine.
constexpr std::uint32_t kCapture = V4L2_CAP_VIDEO_CAPTURE;
constexpr std::uint32_t kStreaming = V4L2_CAP_STREAMING;

// Copies at most 107 bytes and leaves the zeroed last byte as the terminator, so a longer path is
// cut short.
sockaddr_un address(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    return addr;
}

// What the container got back on one connection.
struct Reply
{
    // All data bytes of the reply, in order.
    std::string bytes;
    // The descriptor received, or -1 if none came.
    int fd = -1;
    // cmsg_len of the descriptor's header, compared with CMSG_LEN(sizeof(int)) to show that
    // exactly one descriptor came.
    size_t controlLength = 0;

    // Closing here matters, because heldDevices counts every descriptor of a fake device that this
    // process still holds.
    ~Reply()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // What the descriptor reads: the fake devices hold their own path.
    std::string content() const
    {
        char buffer[64] = {};
        // pread at offset 0 gives the same text on every call, at most 63 bytes; a failed read, or
        // no descriptor at all, gives "".
        const ssize_t n = ::pread(fd, buffer, sizeof(buffer) - 1, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
};

// Reads everything the peer sends until it closes, with any descriptor.
void receiveAll(int sock, Reply &reply)
{
    // A five-second receive timeout makes a service that never closes fail the test instead of
    // hanging it.
    timeval timeout{5, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    for (;;) {
        char data[16];
        // Room for two descriptors, so that a second one is delivered and flagged below rather
        // than cut off.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) * 2];
        iovec iov{data, sizeof(data)};
        msghdr message{};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        // MSG_CMSG_CLOEXEC keeps received descriptors out of children the tests fork.
        const ssize_t n = ::recvmsg(sock, &message, MSG_CMSG_CLOEXEC);
        if (n < 0) {
            ADD_FAILURE() << "no end of the reply: " << std::strerror(errno);
            return;
        }
        // Every SCM_RIGHTS header is read; only its first descriptor is copied, and any descriptor
        // after the first fails the test.
        for (cmsghdr *h = CMSG_FIRSTHDR(&message); h; h = CMSG_NXTHDR(&message, h)) {
            if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) {
                EXPECT_EQ(reply.fd, -1) << "a second descriptor";
                std::memcpy(&reply.fd, CMSG_DATA(h), sizeof(int));
                reply.controlLength = h->cmsg_len;
            }
        }
        // A return of 0 means the service has closed, so the reply is complete.
        if (n == 0)
            return;
        reply.bytes.append(data, static_cast<size_t>(n));
    }
}

// The host's video devices as a table: which paths open, and which of those
// can capture by streaming. An opened device is a file holding its path.
class FakeHost
{
public:
    explicit FakeHost(const QString &dir)
        : dir(dir)
    {
    }

    void add(const std::string &path, bool usable)
    {
        // Slashes become '_', so each device path is one file name in the folder, e.g.
        // "/dev/video5" becomes "_dev_video5".
        const QString file = dir + QLatin1Char('/') + QString::fromStdString(path).replace(QLatin1Char('/'), '_');
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly))
            ADD_FAILURE() << "cannot write " << file.toStdString();
        // The file holds its own device path, which content() reads back to tell which device was
        // handed out.
        out.write(path.c_str());
        std::lock_guard<std::mutex> lock(mutex);
        // Adding a path again replaces its entry; `usable` decides what availableCamera answers
        // for it.
        devices[path] = {file.toStdString(), usable};
    }
    void remove(const std::string &path)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The file stays on disk, but later opens of this path return -1, as if the device were
        // unplugged.
        devices.erase(path);
    }
    void setTarno(bool tarno) { this->tarno = tarno; }
    // Called inside each open, as a user acting while a request is served.
    void onOpen(std::function<void()> action) { openAction = std::move(action); }

    // Each open: the path and whether links were refused.
    std::vector<std::pair<std::string, bool>> opens()
    {
        // Returns a copy, so callers compare it without holding the lock.
        std::lock_guard<std::mutex> lock(mutex);
        return opened;
    }
    // How many descriptors of the fake devices this process still holds.
    int heldDevices()
    {
        // Fake devices are identified by device and inode number, then each descriptor listed in
        // /proc/self/fd is matched against them with fstat.
        std::set<std::pair<dev_t, ino_t>> files;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto &device : devices) {
                struct stat info;
                if (::stat(device.second.first.c_str(), &info) == 0)
                    files.emplace(info.st_dev, info.st_ino);
            }
        }
        int held = 0;
        DIR *fds = ::opendir("/proc/self/fd");
        while (dirent *entry = ::readdir(fds)) {
            struct stat info;
            if (entry->d_name[0] != '.' && ::fstat(std::atoi(entry->d_name), &info) == 0
                && files.count({info.st_dev, info.st_ino}))
                ++held;
        }
        ::closedir(fds);
        return held;
    }

    // The lambdas capture `this`; in the fixture the service is declared after the fake, so the
    // service is destroyed first.
    CameraService::Host host()
    {
        CameraService::Host h;
        h.openDevice = [this](const char *path, bool noFollow) {
            // The action runs before the lock is taken, so it can call into the service without
            // the fake's mutex held.
            if (openAction)
                openAction();
            std::lock_guard<std::mutex> lock(mutex);
            // Every open is recorded, including those that fail, because tests compare the full
            // order of tries.
            opened.emplace_back(path, noFollow);
            const auto device = devices.find(path);
            if (device == devices.end())
                return -1;
            const int fd = ::open(device->second.first.c_str(), O_RDONLY | O_CLOEXEC);
            // Remembers which path each descriptor was opened as, so the capability check can
            // answer by path.
            fds[fd] = path;
            return fd;
        };
        h.availableCamera = [this](int fd) {
            std::lock_guard<std::mutex> lock(mutex);
            // An unknown descriptor maps to an empty path, and a removed path is no longer in the
            // table; both make the check return -1.
            const auto device = devices.find(fds[fd]);
            return device != devices.end() && device->second.second ? 0 : -1;
        };
        h.isTarno = [this]() { return tarno; };
        return h;
    }

private:
    QString dir;
    std::mutex mutex;
    std::map<std::string, std::pair<std::string, bool>> devices;
    std::map<int, std::string> fds;
    std::vector<std::pair<std::string, bool>> opened;
    bool tarno = false;
    std::function<void()> openAction;
};

// A service with its socket in a temporary folder, its worker on a thread.
class CameraServiceTest : public testing::Test
{
protected:
    // Both the socket and the configuration file live in the temporary folder.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        socketPath = dir.filePath(QStringLiteral("vexa_camera")).toStdString();
        configPath = dir.filePath(QStringLiteral("vexa.ini"));
    }

    // Stopping and joining here means no joinable thread is ever destroyed, which would terminate
    // the process.
    void TearDown() override { stopWorker(); }

    // Overwrites the whole file with a single [camera] device entry.
    void configure(const QString &device)
    {
        QFile out(configPath);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("[camera]\ndevice=" + device.toUtf8() + "\n");
    }

    // The service is made on first use, so a test can write the configuration before it is read.
    // The direct connection runs the slot on the worker's thread, which is why the slot takes
    // signalMutex.
    CameraService &service()
    {
        if (!made) {
            made = std::make_unique<CameraService>(QString::fromStdString(socketPath), configPath, fake.host());
            QObject::connect(
                made.get(), &CameraService::sigCurrentCameraDevice, made.get(),
                [this](const QString &device) {
                    std::lock_guard<std::mutex> lock(signalMutex);
                    signalled.push_back(device);
                },
                Qt::DirectConnection);
        }
        return *made;
    }

    void startWorker()
    {
        CameraService *s = &service();
        // `returned` is set only after startWorker comes back, which is how waitReturned sees that
        // the worker ended.
        worker = std::thread([s, this]() {
            s->startWorker();
            returned = true;
        });
    }

    void stopWorker()
    {
        if (!worker.joinable())
            return;
        // stop() must make startWorker return, or this join would hang.
        service().stop();
        worker.join();
    }

    // Connects once the service listens; -1 after five seconds.
    int connectClient()
    {
        const sockaddr_un addr = address(socketPath);
        const auto deadline = steady_clock::now() + 5s;
        while (steady_clock::now() < deadline) {
            // A socket whose connect failed is closed, and each try uses a fresh one.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) == 0)
                return fd;
            ::close(fd);
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

    // Connects and hangs up at once: shows that the service listens.
    int connectClientAndClose()
    {
        const int fd = connectClient();
        if (fd >= 0) {
            ::shutdown(fd, SHUT_WR);
            Reply reply;
            receiveAll(fd, reply);
            ::close(fd);
        }
        return fd;
    }

    // One request as the container makes it: the bytes, its end of
    // sending closed, then the whole reply.
    void request(const std::string &bytes, Reply &reply)
    {
        const int fd = connectClient();
        ASSERT_GE(fd, 0) << "the service does not listen";
        // An empty request sends nothing and only closes the sending side, which the service must
        // still serve.
        if (!bytes.empty()) {
            ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        }
        ::shutdown(fd, SHUT_WR);
        receiveAll(fd, reply);
        ::close(fd);
    }

    std::vector<QString> announced()
    {
        std::lock_guard<std::mutex> lock(signalMutex);
        return signalled;
    }

    // Polls every 5 ms until the worker returns or the bound passes.
    bool waitReturned(milliseconds bound)
    {
        const auto deadline = steady_clock::now() + bound;
        while (!returned && steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return returned;
    }

    // Declared before `fake`, so the folder exists when fake's initialiser reads dir.path().
    QTemporaryDir dir;
    std::string socketPath;
    QString configPath;
    FakeHost fake{dir.path()};
    std::unique_ptr<CameraService> made;
    std::thread worker;
    // Atomic because the worker thread writes it and the test thread reads it.
    std::atomic<bool> returned{false};
    std::mutex signalMutex;
    std::vector<QString> signalled;
};

// Each value is narrowed to one char, e.g. {0, 0, 5} gives three bytes.
std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

std::string path(const char *text)
{
    // Keeps the terminating zero in the string, e.g. "/dev/video1" becomes 12 bytes, as a request
    // is sent.
    return std::string(text, std::strlen(text) + 1);
}

// -- one request ---------------------------------------------------------------

struct HandOffCase
{
    const char *name;
    const char *configured; // nullptr: no configuration file
    bool tarno;
    // The raw bytes sent; a request without its terminating zero is built as a plain literal.
    std::string request;
    std::vector<std::pair<std::string, bool>> devices; // path, usable
    // The device handed out, "" for a connection closed without a reply.
    std::string handedOut;
    // The expected third reply byte.
    int number;
    bool signalled;
    // Expected opens in order, each as the path and whether links were refused.
    std::vector<std::pair<std::string, bool>> opens;
};

class HandOff : public CameraServiceTest, public testing::WithParamInterface<HandOffCase>
{
};

// The opens a probe makes from /dev/video<from> to /dev/video<to> inclusive, each with links
// refused.
std::vector<std::pair<std::string, bool>> probes(int from, int to)
{
    std::vector<std::pair<std::string, bool>> out;
    for (int i = from; i <= to; ++i)
        out.emplace_back("/dev/video" + std::to_string(i), true);
    return out;
}

// Appends each later list to the first, in argument order.
template <typename... Lists>
std::vector<std::pair<std::string, bool>> concat(std::vector<std::pair<std::string, bool>> first, Lists... rest)
{
    (first.insert(first.end(), rest.begin(), rest.end()), ...);
    return first;
}

// First case traced: with no configuration, the empty path is opened first and fails. The probe
// then opens video0, which cannot capture, misses video1, and stops at video2, so the reply ends
// with 2 and nothing is announced. Probes that find nothing run up to video11. The last case's
// 27-byte configured path is cut to its first 23 bytes.
const HandOffCase kHandOffs[] = {
    {"NoConfigurationTakesTheFirstUsableProbedDevice", nullptr, false, path("/dev/video1"),
     {{"/dev/video0", false}, {"/dev/video2", true}, {"/dev/video3", true}}, "/dev/video2", 2, false,
     concat({{"", false}}, probes(0, 2))},
    {"AUsableConfiguredDeviceIsHandedOutAndAnnounced", "/dev/video5", false, path("/dev/video1"),
     {{"/dev/video1", true}, {"/dev/video5", true}}, "/dev/video5", 5, true, {{"/dev/video5", false}}},
    {"ARequestOffTarnoIsIgnored", "/dev/video5", false, path("/dev/video2"),
     {{"/dev/video2", true}, {"/dev/video5", true}}, "/dev/video5", 5, true, {{"/dev/video5", false}}},
    {"OnTarnoARequestedDeviceIsOpenedWithoutFollowingLinks", "/dev/video5", true, path("/dev/video2"),
     {{"/dev/video2", true}, {"/dev/video5", true}}, "/dev/video2", 2, true, {{"/dev/video2", true}}},
    {"OnTarnoOtherDevicesCannotBeAskedFor", "/dev/video5", true, path("/dev/video3"),
     {{"/dev/video3", true}, {"/dev/video5", true}}, "/dev/video5", 5, true, {{"/dev/video5", false}}},
    {"OnTarnoARequestMustEndAfterTheName", "/dev/video5", true, "/dev/video1/../../etc",
     {{"/dev/video1", true}, {"/dev/video5", true}}, "/dev/video5", 5, true, {{"/dev/video5", false}}},
    {"ASilentContainerIsServedLikeAnyOther", "/dev/video5", true, "", {{"/dev/video5", true}}, "/dev/video5", 5,
     true, {{"/dev/video5", false}}},
    {"AConfiguredVideo0ThatCannotCaptureIsNotTriedTwice", "/dev/video0", false, path("/dev/video1"),
     {{"/dev/video0", false}, {"/dev/video3", true}}, "/dev/video3", 3, false,
     concat({{"/dev/video0", false}}, probes(1, 3))},
    {"ADeviceThatCannotCaptureIsClosedAndNothingHandedOut", nullptr, false, path("/dev/video1"),
     {{"/dev/video11", false}}, "", 0, false, concat({{"", false}}, probes(0, 11))},
    {"NothingThatOpensClosesTheConnectionWithoutAReply", "/dev/video5", false, path("/dev/video1"),
     {{"/dev/video3", false}}, "", 0, false, concat({{"/dev/video5", false}}, probes(0, 11))},
    {"AConfiguredPathIsCutTo23Bytes", "/dev/video12345678901234567", false, path("/dev/video1"),
     {{"/dev/video1234567890123", true}}, "/dev/video1234567890123", 0, true, {{"/dev/video1234567890123", false}}},
};

TEST_P(HandOff, TheContainerGetsWhatAPeerSees)
{
    const HandOffCase &c = GetParam();
    if (c.configured)
        configure(QString::fromLatin1(c.configured));
    for (const auto &device : c.devices)
        fake.add(device.first, device.second);
    fake.setTarno(c.tarno);

    // Captures error lines for the check at the end.
    SyslogCapture log(LOG_ERR);
    startWorker();
    // Held by pointer so it can be destroyed, closing its descriptor, before the held-device
    // count.
    auto reply = std::make_unique<Reply>();
    request(c.request, *reply);

    if (c.handedOut.empty()) {
        EXPECT_EQ(reply->bytes, "");
        EXPECT_EQ(reply->fd, -1);
        // When nothing is handed out, the current device stays what was configured, or empty.
        EXPECT_EQ(service().currentDevice().toStdString(), c.configured ? c.configured : "");
    } else {
        // Only the low byte of the number goes into the reply.
        EXPECT_EQ(reply->bytes, bytes({0, 0, c.number & 0xff}));
        ASSERT_GE(reply->fd, 0);
        EXPECT_EQ(reply->content(), c.handedOut);
        EXPECT_EQ(reply->controlLength, CMSG_LEN(sizeof(int)));
        EXPECT_EQ(service().currentDevice().toStdString(), c.handedOut);
    }
    if (c.signalled)
        EXPECT_EQ(announced(), std::vector<QString>{QString::fromStdString(c.handedOut)});
    else
        EXPECT_TRUE(announced().empty());
    EXPECT_EQ(fake.opens(), c.opens);

    // The worker is stopped first, so every descriptor left open would be the service's own.
    stopWorker();
    reply.reset();
    EXPECT_EQ(fake.heldDevices(), 0);
    const std::vector<std::string> lines = log.lines();
    // "open vexa camera error" is logged exactly when nothing was handed out.
    const bool probeFailed = std::find(lines.begin(), lines.end(), "open vexa camera error\n") != lines.end();
    EXPECT_EQ(probeFailed, c.handedOut.empty());
}

// Each case's name becomes its test name, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, HandOff, testing::ValuesIn(kHandOffs),
                         [](const testing::TestParamInfo<HandOffCase> &info) { return info.param.name; });

// -- across requests -------------------------------------------------------------

TEST_F(CameraServiceTest, OnceTheFirstChoiceWasUsedEveryHandOffIsAnnounced)
{
    // Off tarno, the request for video1 is ignored, so the first reply comes from the configured
    // video5.
    configure(QStringLiteral("/dev/video5"));
    fake.add("/dev/video5", true);
    fake.add("/dev/video1", true);
    startWorker();

    Reply first;
    request(path("/dev/video1"), first);
    EXPECT_EQ(first.content(), "/dev/video5");

    // Unplugged: the probe finds another one, which is announced too.
    fake.remove("/dev/video5");
    // With video5 gone, the probe settles on video1: the third reply byte is 1, and both hand-offs
    // are announced.
    Reply second;
    request(path("/dev/video1"), second);
    EXPECT_EQ(second.bytes, bytes({0, 0, 1}));
    EXPECT_EQ(second.content(), "/dev/video1");
    EXPECT_EQ(announced(), (std::vector<QString>{QStringLiteral("/dev/video5"), QStringLiteral("/dev/video1")}));
    EXPECT_EQ(service().currentDevice(), QStringLiteral("/dev/video1"));
}

TEST_F(CameraServiceTest, AProbedDeviceBecomesTheFirstChoiceOfTheNextRequest)
{
    // With no configuration, the first request finds video4 by probing without announcing it. The
    // second opens video4 directly, with links followed, and announces it.
    fake.add("/dev/video4", true);
    startWorker();
    Reply first;
    request("", first);
    EXPECT_TRUE(announced().empty());
    Reply second;
    request("", second);
    EXPECT_EQ(second.content(), "/dev/video4");
    EXPECT_EQ(announced(), std::vector<QString>{QStringLiteral("/dev/video4")});
    EXPECT_EQ(fake.opens().back(), std::make_pair(std::string("/dev/video4"), false));
}

TEST_F(CameraServiceTest, TheDeviceSettingIsReadOnceAndSetOnlyByNonEmptyTexts)
{
    // The service is made anew after each reset, and the configuration is read only when it is
    // made.
    EXPECT_EQ(service().currentDevice(), QString());
    made.reset();

    configure(QStringLiteral("/dev/video5"));
    EXPECT_EQ(service().currentDevice(), QStringLiteral("/dev/video5"));
    configure(QStringLiteral("/dev/video6"));
    EXPECT_EQ(service().currentDevice(), QStringLiteral("/dev/video5"));

    // An empty text leaves the device as it is; a non-empty one replaces it in memory only.
    service().setCameraDevice(QString());
    EXPECT_EQ(service().currentDevice(), QStringLiteral("/dev/video5"));
    service().setCameraDevice(QStringLiteral("/dev/video7"));
    EXPECT_EQ(service().currentDevice(), QStringLiteral("/dev/video7"));
    // Not written back.
    configure(QStringLiteral("/dev/video5"));
    made.reset();
    EXPECT_EQ(service().currentDevice(), QStringLiteral("/dev/video5"));
}

TEST_F(CameraServiceTest, ADeviceSetWhileARequestIsServedIsKeptForTheNext)
{
    configure(QStringLiteral("/dev/video5"));
    fake.add("/dev/video5", true);
    fake.add("/dev/video7", true);
    CameraService &s = service();
    // Sets a new device during the first request's open; that request still gets video5 and only
    // the next one gets video7.
    fake.onOpen([&s]() { s.setCameraDevice(QStringLiteral("/dev/video7")); });
    startWorker();

    Reply first;
    request("", first);
    EXPECT_EQ(first.content(), "/dev/video5");
    EXPECT_EQ(s.currentDevice(), QStringLiteral("/dev/video7"));
    fake.onOpen(nullptr);
    Reply second;
    request("", second);
    EXPECT_EQ(second.content(), "/dev/video7");
}

TEST_F(CameraServiceTest, AClientThatSaysNothingIsServedAfterTheReceiveTimeOut)
{
    configure(QStringLiteral("/dev/video5"));
    fake.add("/dev/video5", true);
    startWorker();
    // The client neither sends nor closes its side, so the service waits for its receive time-out,
    // which these bounds bracket.
    const int fd = connectClient();
    ASSERT_GE(fd, 0);
    const auto started = steady_clock::now();
    Reply reply;
    receiveAll(fd, reply);
    ::close(fd);
    const auto waited = steady_clock::now() - started;
    EXPECT_EQ(reply.bytes, bytes({0, 0, 5}));
    EXPECT_GE(waited, 2500ms);
    EXPECT_LT(waited, 4500ms);
}

// A peer that connects and hangs up at once takes no device: a flood of
// them costs accepts, not opens and announcements; one that only closed its
// sending side still waits for its reply.
TEST_F(CameraServiceTest, APeerGoneWithoutAWordIsOnlyClosed)
{
    configure(QStringLiteral("/dev/video5"));
    fake.add("/dev/video5", true);
    startWorker();
    Reply first;
    request("", first);
    EXPECT_EQ(first.bytes, bytes({0, 0, 5}));
    const size_t opens = fake.opens().size();
    const size_t announcements = announced().size();

    // Two hundred connections closed at once. Afterwards, one request adds exactly one open and
    // one announcement.
    for (int i = 0; i < 200; ++i)
        ::close(connectClient());
    Reply last;
    request("", last);
    EXPECT_EQ(last.bytes, bytes({0, 0, 5}));
    EXPECT_EQ(fake.opens().size(), opens + 1);
    EXPECT_EQ(announced().size(), announcements + 1);
}

TEST_F(CameraServiceTest, EachClientIsLoggedWithItsUidAndPid)
{
    configure(QStringLiteral("/dev/video5"));
    fake.add("/dev/video5", true);
    SyslogCapture log(LOG_INFO);
    startWorker();
    // A client of another process, as the container's is.
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = connectClient();
        if (fd < 0)
            ::_exit(1);
        ::shutdown(fd, SHUT_WR);
        char reply[8];
        ::_exit(::recv(fd, reply, sizeof(reply), 0) == 3 ? 0 : 2);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The worker is stopped before the log is read.
    stopWorker();
    const std::string line =
        "Camera: client uid " + std::to_string(::getuid()) + " pid " + std::to_string(child) + " connected.";
    EXPECT_EQ(log.lines(), std::vector<std::string>{line});
}

// -- the reply itself ------------------------------------------------------------

struct SendCase
{
    int fd;
    int number;
    std::string bytes;
};

// send_fd always returns 3. A real descriptor is sent with bytes 0, 0, number & 0xff, so 300
// becomes 44. Descriptors -1 and -2 give 0, 1, 0 and 0, 2, 0, while -256 and -257 both give 0, 1,
// 0; none of the negative ones sends a descriptor.
TEST(CameraServiceSend, EachReplyIsThreeBytesWithTheDescriptorOnlyWhenThereIsOne)
{
    QTemporaryDir dir;
    CameraService service(dir.filePath(QStringLiteral("s")), QString(), CameraService::Host());
    const int device = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const SendCase cases[] = {
        {device, 5, bytes({0, 0, 5})},
        {device, 300, bytes({0, 0, 300 & 0xff})},
        {-1, 5, bytes({0, 1, 0})},
        {-2, 5, bytes({0, 2, 0})},
        {-256, 5, bytes({0, 1, 0})},
        {-257, 5, bytes({0, 1, 0})},
    };
    for (const SendCase &c : cases) {
        SCOPED_TRACE("fd " + std::to_string(c.fd) + " number " + std::to_string(c.number));
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        // Closing the sending end before reading lets receiveAll see the end of the reply.
        EXPECT_EQ(service.send_fd(pair[0], c.fd, c.number), 3);
        ::close(pair[0]);
        Reply reply;
        receiveAll(pair[1], reply);
        ::close(pair[1]);
        EXPECT_EQ(reply.bytes, c.bytes);
        if (c.fd >= 0) {
            ASSERT_GE(reply.fd, 0);
            struct stat sent, got;
            ::fstat(c.fd, &sent);
            ::fstat(reply.fd, &got);
            // The same device number shows that the descriptor received refers to /dev/null.
            EXPECT_EQ(sent.st_rdev, got.st_rdev);
        } else {
            EXPECT_EQ(reply.fd, -1);
        }
    }
    ::close(device);
}

// Sending to a closed peer returns -1 with EPIPE instead of killing the process with SIGPIPE.
TEST(CameraServiceSend, APeerThatHasGoneDoesNotKillTheSender)
{
    CameraService service{QString(), QString(), CameraService::Host()};
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ::close(pair[1]);
    EXPECT_EQ(service.send_fd(pair[0], -1, 0), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(pair[0]);
}

// -- the capability check --------------------------------------------------------

struct VerdictCase
{
    const char *name;
    bool queried;
    std::uint32_t capabilities;
    int result;
    std::vector<std::string> lines;
};

TEST(CameraServiceCheck, OnlyAStreamingCaptureDeviceIsAvailable)
{
    // Only the single-plane capture bit together with streaming passes; a multi-planar capture
    // device is refused, and extra bits beside the two required ones change nothing. Each refusal
    // logs one line that names its reason.
    const VerdictCase cases[] = {
        {"query failed", false, kCapture | kStreaming, -1, {"Camera: Error opening device: unable to query device."}},
        {"nothing", true, 0, -1, {"Camera: Error opening device: video capture not supported."}},
        {"streaming output", true, kStreaming | V4L2_CAP_VIDEO_OUTPUT, -1,
         {"Camera: Error opening device: video capture not supported."}},
        {"capture without streaming", true, kCapture | V4L2_CAP_READWRITE, -1,
         {"Camera: Capture device does not support streaming i/o"}},
        {"multiplanar capture", true, V4L2_CAP_VIDEO_CAPTURE_MPLANE | kStreaming, -1,
         {"Camera: Error opening device: video capture not supported."}},
        {"streaming capture", true, kCapture | kStreaming, 0, {}},
        {"with more", true, kCapture | kStreaming | V4L2_CAP_DEVICE_CAPS | V4L2_CAP_META_CAPTURE, 0, {}},
    };
    for (const VerdictCase &c : cases) {
        SCOPED_TRACE(c.name);
        SyslogCapture log(LOG_ERR);
        EXPECT_EQ(CameraService::capabilityVerdict(c.queried, c.capabilities), c.result);
        EXPECT_EQ(log.lines(), c.lines);
    }
}

TEST(CameraServiceCheck, AFileOrPipeIsNoCamera)
{
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    const int file = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    // A pipe and a regular file both fail the query, which gives the same line as a failed query
    // in the verdict table.
    for (int fd : {pipeFds[0], file}) {
        SyslogCapture log(LOG_ERR);
        EXPECT_EQ(CameraService::isAvailableCamera(fd), -1);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"Camera: Error opening device: unable to query device."});
    }
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::close(file);
}

// -- the socket's life -----------------------------------------------------------

// Shuts down the service's listening socket behind its back: a listener in
// trouble, whose every accept fails. The one listening socket of this
// process.
bool breakListener()
{
    DIR *fds = ::opendir("/proc/self/fd");
    bool found = false;
    while (dirent *entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_un addr{};
        socklen_t length = sizeof(addr);
        int listening = 0;
        socklen_t size = sizeof(listening);
        // Descriptors 0 to 2 are skipped; a listening UNIX socket is one whose SO_ACCEPTCONN is
        // set.
        if (fd > 2 && ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length) == 0
            && addr.sun_family == AF_UNIX
            && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening) {
            ::shutdown(fd, SHUT_RDWR);
            // shutdown rather than close keeps the descriptor number with the service while its
            // accepts fail.
            found = true;
        }
    }
    ::closedir(fds);
    return found;
}

// True when a fresh client cannot connect at the path.
bool refused(const std::string &socketPath)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = address(socketPath);
    const bool failed = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) != 0;
    ::close(fd);
    return failed;
}

// A stale socket left at the name is replaced by the service's own, which is open to everyone
// (0777).
TEST_F(CameraServiceTest, TheSocketIsOpenToTheContainerAndReplacesAStaleSocket)
{
    {
        // Left by an earlier run: bound, then closed.
        const int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un addr = address(socketPath);
        ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)), 0);
        ::close(stale);
    }
    startWorker();
    const int fd = connectClient();
    ASSERT_GE(fd, 0);
    ::close(fd);
    struct stat info;
    ASSERT_EQ(::lstat(socketPath.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0777u);
}

// Starts a service whose socket cannot be published at `socketPath`: its
// worker ends at once, saying so in two lines, the second beginning with
// `publishLine`.
void startWithoutItsSocket(const QString &socketPath, const std::string &publishLine)
{
    SyslogCapture log(LOG_ERR);
    CameraService service(socketPath, QString(), CameraService::Host());
    // Runs on this thread: with no socket published, the worker returns at once.
    service.startWorker();
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Camera: cannot bind server socket");
    // rfind(prefix, 0) == 0 is a starts-with test.
    EXPECT_EQ(lines[1].rfind(publishLine, 0), 0u) << lines[1];
}

// The container writes the socket folder: whatever else stands at the name,
// or a folder that is a link to one of the user's, is left as it is and the
// service does without its socket.
TEST(CameraServiceSetUp, NothingButAStaleSocketIsReplacedAndNoLinkFollowed)
{
    QTemporaryDir dir;
    const QString documents = dir.filePath(QStringLiteral("Documents"));
    ASSERT_TRUE(QDir().mkpath(documents));
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("sockets"))));
    ASSERT_EQ(::symlink(QFile::encodeName(documents).constData(),
                        QFile::encodeName(dir.filePath(QStringLiteral("linked"))).constData()),
              0);
    // A regular file at the name fails at "bind"; a socket folder that is a link fails at "socket
    // folder".
    const struct
    {
        const char *socketPath;
        const char *reason;
    } cases[] = {
        // A regular file of the user's at the socket's name.
        {"sockets/vexa_camera", "bind"},
        // The socket folder a link to the user's folder with such a file.
        {"linked/vexa_camera", "socket folder"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.socketPath);
        const QString socketPath = dir.filePath(QString::fromUtf8(c.socketPath));
        // Both the file at the name and the file behind the link are written before the start and
        // read again after it.
        for (const QString &victim : {socketPath, documents + QStringLiteral("/vexa_camera")}) {
            QFile file(victim);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("the user's own");
        }
        startWithoutItsSocket(socketPath, "Camera: cannot publish " + socketPath.toStdString() + " (" + c.reason + "): ");
        for (const QString &victim : {socketPath, documents + QStringLiteral("/vexa_camera")}) {
            QFile file(victim);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(file.readAll(), QByteArray("the user's own"));
        }
        // The linked folder still holds only the user's file.
        EXPECT_EQ(QDir(documents).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
                  QStringList{QStringLiteral("vexa_camera")});
    }
}

TEST_F(CameraServiceTest, StopWakesTheAcceptAndRemovesTheSocketQuietly)
{
    SyslogCapture log(LOG_ERR);
    // The connection that shows the service listens is served well.
    configure(QStringLiteral("/dev/video5"));
    fake.add("/dev/video5", true);
    startWorker();
    const int fd = connectClient();
    ASSERT_GE(fd, 0);
    ::close(fd);
    // stop must wake the blocked accept and return within a second, removing the socket file and
    // logging nothing.
    const auto started = steady_clock::now();
    service().stop();
    EXPECT_TRUE(waitReturned(2s));
    EXPECT_LT(steady_clock::now() - started, 1s);
    worker.join();
    EXPECT_FALSE(QFile::exists(QString::fromStdString(socketPath)));
    EXPECT_TRUE(refused(socketPath));
    EXPECT_EQ(log.lines(), std::vector<std::string>());
}

TEST_F(CameraServiceTest, StopDoesNotWaitForASilentClientsRequest)
{
    configure(QStringLiteral("/dev/video5"));
    fake.add("/dev/video5", true);
    startWorker();
    const int fd = connectClient();
    ASSERT_GE(fd, 0);
    // Served or not yet taken, the client does not hold the stop.
    std::this_thread::sleep_for(100ms);
    const auto started = steady_clock::now();
    service().stop();
    EXPECT_TRUE(waitReturned(2s));
    EXPECT_LT(steady_clock::now() - started, 1s);
    ::close(fd);
}

TEST_F(CameraServiceTest, AServiceStoppedBeforeItsWorkerRunsNeverListens)
{
    // Stopped before the worker runs, the service returns without ever creating its socket.
    service().stop();
    startWorker();
    EXPECT_TRUE(waitReturned(2s));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(socketPath)));
}

// The lines of a failed accept: the first one whole, the others with the
// count of those the throttle left out.
void expectAcceptFailedLines(const std::vector<std::string> &lines, size_t most)
{
    // The first line must be exactly the base text; later lines only have to start with it.
    const std::string line = "Camera: Cannot accept client connect request";
    ASSERT_FALSE(lines.empty());
    EXPECT_LE(lines.size(), most);
    EXPECT_EQ(lines[0], line);
    for (const std::string &later : lines)
        EXPECT_EQ(later.rfind(line, 0), 0u) << later;
}

// Out of descriptors, every accept fails while a request waits: the service
// says so a line a second, rests between tries, and serves the request as
// soon as descriptors are free again.
TEST_F(CameraServiceTest, AcceptsThatRunOutOfDescriptorsAreSaidAndTheWaitingRequestServed)
{
    configure(QStringLiteral("/dev/video5"));
    fake.add("/dev/video5", true);
    startWorker();
    // The connection made first shows that the service listens before descriptors run out.
    ASSERT_GE(connectClientAndClose(), 0);
    SyslogCapture log(LOG_ERR);
    // The client socket is made before `starved` exists; connecting it afterwards needs no new
    // descriptor on this side.
    vexa::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un addr = address(socketPath);
    {
        NoDescriptorLeft starved;
        ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)), 0);
        ::shutdown(client.get(), SHUT_WR);
        // Over this wait the worker must not end, and at most two failure lines may appear.
        std::this_thread::sleep_for(1200ms); // more than one of the throttle's seconds
        EXPECT_FALSE(returned);
    }
    // Once `starved` is gone, the waiting request is served normally.
    Reply reply;
    receiveAll(client.get(), reply);
    EXPECT_EQ(reply.bytes, bytes({0, 0, 5}));
    EXPECT_EQ(reply.content(), "/dev/video5");
    expectAcceptFailedLines(log.lines(), 2);
}

// A listener in trouble takes no one, but the service does not end for it:
// it says so a line a second, and a stop still ends it at once.
TEST_F(CameraServiceTest, AListenerInTroubleDoesNotEndTheService)
{
    startWorker();
    ASSERT_GE(connectClientAndClose(), 0);
    SyslogCapture log(LOG_ERR);
    // After this, every accept fails, but the socket file stays and the worker keeps running.
    ASSERT_TRUE(breakListener());
    EXPECT_FALSE(waitReturned(1200ms));
    EXPECT_TRUE(QFile::exists(QString::fromStdString(socketPath)));
    const auto started = steady_clock::now();
    service().stop();
    // Even with its listener broken, the service stops within a second and removes its file.
    EXPECT_TRUE(waitReturned(2s));
    EXPECT_LT(steady_clock::now() - started, 1s);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(socketPath)));
    expectAcceptFailedLines(log.lines(), 2);
}

TEST(CameraServiceSetUp, ASocketThatCannotBeBoundEndsTheWorker)
{
    QTemporaryDir dir;
    const QString cases[] = {
        dir.filePath(QStringLiteral("missing/vexa_camera")),
        // Cut, it would name another socket.
        dir.filePath(QString(120, QLatin1Char('s'))),
    };
    // Neither a missing folder nor a 120-byte name gets published, and no file is left at the
    // path.
    for (const QString &socketPath : cases) {
        SCOPED_TRACE(socketPath.toStdString());
        startWithoutItsSocket(socketPath, "Camera: cannot publish " + socketPath.toStdString());
        EXPECT_FALSE(QFile::exists(socketPath));
    }
}

} // namespace
