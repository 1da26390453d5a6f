// The three input devices as the container sees them: what a client reads on
// each "event<N>" socket, which device a batch reaches, and who is served.

#include "SignalManager.h"
#include "vexa/graphics/Rect.h"
#include "vexa/input/Device.h"
#include "vexa/input/InputEventSynthesis.h"
#include "vexa/input/Manager.h"
#include "vexa/input/SingleWindowManager.h"
#include "vexa/input/VexaPlatform.h"
#include "vexa/input/VexaWindow.h"
#include "vexa/runtime.h"
#include "vexa/system_configuration.h"

#include "ForeignPeer.h"
#include "SyslogCapture.h"
#include "UniqueFd.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

using namespace vexa::appstream;

using vexa::wire::DeviceDescription;

namespace {

// A container-side client of one device socket.
class Client
{
public:
    // The connect result is kept rather than asserted, so tests can check connected(). The
    // descriptor is closed in the destructor either way. snprintf cuts a path longer than sun_path
    // instead of overrunning it.
    explicit Client(const std::string &path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    }
    ~Client() { ::close(m_fd); }

    bool connected() const { return m_connected; }

    // Exactly `size` bytes, or what came before end of stream or 5 s of quiet.
    std::vector<char> read(size_t size)
    {
        std::vector<char> out;
        while (out.size() < size) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0)
                break;
            std::vector<char> chunk(size - out.size());
            const ssize_t n = ::recv(m_fd, chunk.data(), chunk.size(), 0);
            if (n <= 0)
                break;
            out.insert(out.end(), chunk.begin(), chunk.begin() + n);
        }
        return out;
    }

    // EXPECT rather than ASSERT: a failed decode marks the test failed and returns a default
    // description instead of leaving the test.
    DeviceDescription description()
    {
        DeviceDescription d;
        const std::vector<char> bytes = read(DeviceDescription::kSize);
        EXPECT_TRUE(DeviceDescription::decode(bytes.data(), bytes.size(), &d));
        return d;
    }

    // True when the server closed this connection (within 5 s).
    bool closedByPeer()
    {
        // Readable plus a zero-byte recv means an orderly close. Arriving data, which consumes one
        // byte, or five seconds without readability both give false.
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            return false;
        char c;
        return ::recv(m_fd, &c, 1, MSG_DONTWAIT) == 0;
    }

    // True when nothing arrives within `ms`.
    bool quiet(int ms)
    {
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, ms) == 0;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

// Bit i sits in byte i / 8 at position i % 8, lowest first. Bit 272 is byte 34, position 0, and a
// first byte of 0x05 gives {0, 2}.
std::set<int> bits(const quint8 *map, size_t bytes)
{
    std::set<int> set;
    for (size_t i = 0; i < bytes * 8; ++i)
        if (map[i / 8] & (1u << (i % 8)))
            set.insert(int(i));
    return set;
}

bool allZero(const void *data, size_t size)
{
    const auto *p = static_cast<const unsigned char *>(data);
    return std::all_of(p, p + size, [](unsigned char c) { return c == 0; });
}

// A runtime, a socket directory and the platform's three devices on it.
class InputDevicesTest : public testing::Test
{
protected:
    // The socket directory is set in the process-wide SystemConfiguration before any device
    // exists. Each test's event sockets therefore land in its own temporary folder.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_socketDir = m_dir.path().toStdString() + "/sockets";
        vexa::appstream::SystemConfiguration::instance().set_socket_directory(m_socketDir);
        m_runtime = vexa::appstream::Runtime::create(2);
    }

    void TearDown() override
    {
        // No handler may still hold a device when the fixture lets go of it:
        // the last owner of the runtime must not be one of its own threads.
        m_runtime->stop();
        // The window manager holds a raw pointer to the platform, so it goes first. Then the
        // platform goes, and then the manager it was built on.
        m_windowManager.reset();
        m_platform.reset();
        m_manager.reset();
        m_runtime.reset();
    }

    // The order matters: the manager first, then the platform on it, the window manager on the
    // platform, then the hook back into the platform. The runtime starts only once all three
    // devices exist.
    void makePlatform(const Rect &window)
    {
        m_manager = std::make_shared<vexa::appstream::input::Manager>(m_runtime);
        m_platform = std::make_unique<VexaPlatform>(m_manager, window);
        m_windowManager = std::make_unique<SingleWindowManager>(m_platform.get());
        m_platform->setWindowManager(m_windowManager.get());
        m_windowManager->initWindow();
        m_runtime->start();
    }

    // The device sockets in creation order: touch screen, mouse, keyboard.
    std::vector<std::string> sockets() const
    {
        std::vector<std::pair<int, std::string>> found;
        if (DIR *dir = ::opendir(m_socketDir.c_str())) {
            while (dirent *entry = ::readdir(dir)) {
                int number = -1;
                if (std::sscanf(entry->d_name, "event%d", &number) == 1)
                    found.emplace_back(number, m_socketDir + "/" + entry->d_name);
            }
            ::closedir(dir);
        }
        std::sort(found.begin(), found.end());
        std::vector<std::string> paths;
        for (auto &f : found)
            paths.push_back(f.second);
        return paths;
    }

    // The number of the socket the next device made takes: the one after
    // the keyboard's.
    int nextDeviceNumber() const
    {
        const std::string keyboard = sockets().at(2);
        int number = -1;
        std::sscanf(keyboard.c_str() + keyboard.rfind("event"), "event%d", &number);
        return number + 1;
    }

    // A live listener, as another program's, on the socket at path; invalid
    // if it could not be set up.
    static vexa::UniqueFd listenAt(const std::string &path)
    {
        vexa::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0
            || ::listen(fd.get(), 1) != 0)
            fd.reset();
        return fd;
    }

    // isTouch and eventType choose the device, as the routing test below pins down. The third
    // argument is always 0 here.
    static void emitBatch(const QList<EventData> &events, bool isTouch, int eventType)
    {
        emit SignalManager::getInstance()->sendEventData(events, isTouch, 0, eventType);
    }

    QTemporaryDir m_dir;
    std::string m_socketDir;
    std::shared_ptr<vexa::appstream::Runtime> m_runtime;
    std::shared_ptr<vexa::appstream::input::Manager> m_manager;
    std::unique_ptr<VexaPlatform> m_platform;
    std::unique_ptr<SingleWindowManager> m_windowManager;
};

// ranges lists only axes with a nonzero range. The test expects 0 to 0 for every other of the 64
// axes.
struct DeviceCase
{
    const char *name;
    int product;
    std::set<int> keys, abs, rel, props;
    std::vector<std::pair<int, std::pair<int, int>>> ranges; // axis -> (min, max)
};

TEST_F(InputDevicesTest, EachSocketFirstSendsItsDescription)
{
    makePlatform(Rect{0, 0, 540, 960});
    const std::vector<std::string> paths = sockets();
    ASSERT_EQ(paths.size(), 3u);

    // For the 540 by 960 window, the touch screen's axis 53 runs to 539 and axis 54 to 959, one
    // less than the width and the height.
    const DeviceCase cases[] = {
        {"vexa_touchscreen", 1, {}, {47, 48, 53, 54, 57, 58}, {}, {1},
         {{53, {0, 539}}, {54, {0, 959}}, {58, {0, 100}}, {47, {0, 9}}, {48, {0, 255}}, {57, {0, 65535}}}},
        {"vexa_mouse", 2, {272, 273, 274}, {0, 1}, {0, 1, 8}, {}, {}},
        {"vexa_keyboard", 3, {16, 256, 352}, {}, {}, {}, {}},
    };
    for (size_t i = 0; i < 3; ++i) {
        const DeviceCase &c = cases[i];
        struct stat info {};
        ASSERT_EQ(::stat(paths[i].c_str(), &info), 0);
        // Mode 0666 lets container accounts other than the manager's own connect.
        EXPECT_EQ(info.st_mode & 0777, 0666u) << c.name;

        Client client(paths[i]);
        ASSERT_TRUE(client.connected()) << c.name;
        const std::vector<char> bytes = client.read(DeviceDescription::kSize);
        ASSERT_EQ(bytes.size(), DeviceDescription::kSize) << c.name;
        DeviceDescription d;
        ASSERT_TRUE(DeviceDescription::decode(bytes.data(), bytes.size(), &d));

        EXPECT_STREQ(d.name, c.name);
        EXPECT_EQ(d.driverVersion, 1) << c.name;
        EXPECT_EQ(d.busType, 6) << c.name;
        EXPECT_EQ(d.vendor, 1) << c.name;
        EXPECT_EQ(d.product, c.product) << c.name;
        EXPECT_EQ(d.version, 1) << c.name;
        EXPECT_STREQ(d.physicalLocation, "none") << c.name;
        EXPECT_TRUE(allZero(d.uniqueId, sizeof(d.uniqueId))) << c.name;
        EXPECT_EQ(bits(d.keyBits, sizeof(d.keyBits)), c.keys) << c.name;
        EXPECT_EQ(bits(d.absBits, sizeof(d.absBits)), c.abs) << c.name;
        EXPECT_EQ(bits(d.relBits, sizeof(d.relBits)), c.rel) << c.name;
        EXPECT_EQ(bits(d.propBits, sizeof(d.propBits)), c.props) << c.name;
        EXPECT_TRUE(allZero(d.unusedBits1, sizeof(d.unusedBits1))) << c.name;
        EXPECT_TRUE(allZero(d.unusedBits2, sizeof(d.unusedBits2))) << c.name;
        EXPECT_TRUE(allZero(d.unusedBits3, sizeof(d.unusedBits3))) << c.name;
        for (int axis = 0; axis < 64; ++axis) {
            std::pair<int, int> range{0, 0};
            for (auto &r : c.ranges)
                if (r.first == axis)
                    range = r.second;
            EXPECT_EQ(d.absMin[axis], range.first) << c.name << " axis " << axis;
            EXPECT_EQ(d.absMax[axis], range.second) << c.name << " axis " << axis;
        }
        // Nothing follows the description until there is input.
        EXPECT_TRUE(client.quiet(50)) << c.name;
    }
}

TEST_F(InputDevicesTest, TouchAxesSpanTheWindow)
{
    // Maxima are the extent minus one, with extents taken as third minus first and fourth minus
    // second. 1090 − 10 = 1080 gives 1079, and 1940 − 20 = 1920 gives 1919, so the window's offset
    // doesn't shift the range.
    makePlatform(Rect{10, 20, 1090, 1940});
    Client touch(sockets().at(0));
    const DeviceDescription d = touch.description();
    EXPECT_EQ(d.absMax[53], 1079);
    EXPECT_EQ(d.absMax[54], 1919);
}

TEST_F(InputDevicesTest, BatchesReachTheDeviceTheirTypeNames)
{
    makePlatform(Rect{0, 0, 540, 960});
    const std::vector<std::string> paths = sockets();
    ASSERT_EQ(paths.size(), 3u);
    Client touch(paths[0]), mouse(paths[1]), keyboard(paths[2]);
    // Each description is read first, so the later reads see only event bytes.
    touch.description();
    mouse.description();
    keyboard.description();

    const QList<EventData> down = vexa::appstream::input::buildTouchEvents(1, 100, 200, 0)->events;
    const QList<EventData> wheel = vexa::appstream::input::buildTouchEvents(7, 5, 6, 0)->events;
    SkinKeycodeControlBuffer keys{};
    keys.count = 2;
    keys.keycodes[0] = 0x41e;
    keys.keycodes[1] = 0x01e;
    const QList<EventData> typed = vexa::appstream::input::buildKeyEvents(keys);

    // Type 4 goes by isTouch, to the touch screen or to the mouse. Type 6 always goes to the
    // keyboard. Types 5 and 0, and empty batches, reach no device.
    struct Case
    {
        const char *name;
        QList<EventData> events;
        bool isTouch;
        int eventType;
        Client *receiver; // null: no device gets it
    } cases[] = {
        {"touch down to the touch screen", down, true, 4, &touch},
        {"wheel to the mouse", wheel, false, 4, &mouse},
        {"keys to the keyboard", typed, false, 6, &keyboard},
        {"keys with isTouch still to the keyboard", typed, true, 6, &keyboard},
        {"event type 5 is ignored", down, true, 5, nullptr},
        {"event type 0 is ignored", typed, false, 0, nullptr},
        {"an empty batch is ignored", {}, true, 4, nullptr},
        {"an empty key batch is ignored", vexa::appstream::input::buildKeyEvents(SkinKeycodeControlBuffer{}), false, 6, nullptr},
    };
    for (Case &c : cases) {
        emitBatch(c.events, c.isTouch, c.eventType);
        // The receiver must get exactly the bytes encodeInputEvents makes for the same batch and
        // then nothing more. Every other client must stay quiet for 20 ms, so a copy sent to the
        // wrong device also fails.
        for (Client *client : {&touch, &mouse, &keyboard}) {
            if (client == c.receiver) {
                const std::vector<char> expected = vexa::appstream::input::encodeInputEvents(c.events);
                EXPECT_EQ(client->read(expected.size()), expected) << c.name;
            }
            EXPECT_TRUE(client->quiet(20)) << c.name;
        }
    }
}

TEST_F(InputDevicesTest, ANewClientReplacesTheOneBefore)
{
    makePlatform(Rect{0, 0, 540, 960});
    const std::string path = sockets().at(1);
    Client first(path);
    EXPECT_STREQ(first.description().name, "vexa_mouse");

    // A second connection to the mouse socket gets its own description, and the server closes the
    // first. The next batch goes only to the newest client.
    Client second(path);
    EXPECT_STREQ(second.description().name, "vexa_mouse");
    EXPECT_TRUE(first.closedByPeer());

    const QList<EventData> press = vexa::appstream::input::buildTouchEvents(5, 3, 4, 0)->events;
    emitBatch(press, false, 4);
    const std::vector<char> expected = vexa::appstream::input::encodeInputEvents(press);
    EXPECT_EQ(second.read(expected.size()), expected);
}

// Another account that reaches the socket folder connects to the keyboard:
// it must neither displace the container's reader nor receive a key press.
// A uid of the container's (no password entry) still replaces the reader,
// as the container's own reconnect does.
TEST_F(InputDevicesTest, AnotherAccountNeverDisplacesTheContainersReader)
{
    // Both folders are opened to 0755 so a process running as another uid can reach the socket.
    // The second chmod follows makePlatform because that call makes the socket folder.
    ASSERT_EQ(::chmod(m_dir.path().toUtf8().constData(), 0755), 0);
    makePlatform(Rect{0, 0, 540, 960});
    ASSERT_EQ(::chmod(m_socketDir.c_str(), 0755), 0);
    const std::string keyboard = sockets().at(2);
    const std::string name = keyboard.substr(keyboard.rfind('/') + 1);
    Client reader(keyboard);
    EXPECT_STREQ(reader.description().name, "vexa_keyboard");

    SyslogCapture log(LOG_ERR);
    ForeignPeer intruder(keyboard, 65534);
    EXPECT_EQ(intruder.outcome(), ForeignPeer::Outcome::Closed) << "it got the description";
    // Exactly one line is logged, naming the socket file, the peer's uid and its pid.
    EXPECT_EQ(log.lines(), std::vector<std::string>{formatted(
                               "Refused a peer on %s: uid 65534 (pid %d) is another account", name.c_str(),
                               static_cast<int>(intruder.pid()))});

    const QList<EventData> typed = vexa::appstream::input::buildKeyEvents(SkinKeycodeControlBuffer{1, {0x41e}});
    emitBatch(typed, false, 6);
    const std::vector<char> expected = vexa::appstream::input::encodeInputEvents(typed);
    // The reader still gets the key press, so the refused peer neither replaced it nor took the
    // batch.
    EXPECT_EQ(reader.read(expected.size()), expected);

    // A peer with uid 4242 is served, and the old reader is closed, the same replacement a new
    // container client causes.
    ForeignPeer container(keyboard, 4242);
    EXPECT_EQ(container.outcome(), ForeignPeer::Outcome::Received);
    EXPECT_TRUE(reader.closedByPeer());
}

TEST_F(InputDevicesTest, WithoutAClientBatchesAreDroppedAtOnce)
{
    makePlatform(Rect{0, 0, 540, 960});
    const QList<EventData> down = vexa::appstream::input::buildTouchEvents(1, 1, 2, 0)->events;
    // A thousand batches in under a second shows that, without a client, sending neither waits nor
    // queues.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i)
        emitBatch(down, true, 4);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

    // A client that comes later sees its description and nothing from before.
    Client touch(sockets().at(0));
    EXPECT_STREQ(touch.description().name, "vexa_touchscreen");
    EXPECT_TRUE(touch.quiet(50));
}

TEST_F(InputDevicesTest, AClosedClientDoesNotStopTheNext)
{
    makePlatform(Rect{0, 0, 540, 960});
    const std::string path = sockets().at(2);
    const QList<EventData> typed = vexa::appstream::input::buildKeyEvents(SkinKeycodeControlBuffer{1, {0x41e}});
    {
        // This client reads its description and closes at the end of the block. The server only
        // learns of that when it next writes.
        Client gone(path);
        gone.description();
    }
    // The server notices only when writing; that must neither block nor kill us.
    for (int i = 0; i < 10; ++i)
        emitBatch(typed, false, 6);
    // The next client still gets its description and the batch sent after it connects.
    Client next(path);
    next.description();
    emitBatch(typed, false, 6);
    const std::vector<char> expected = vexa::appstream::input::encodeInputEvents(typed);
    EXPECT_EQ(next.read(expected.size()), expected);
}

TEST_F(InputDevicesTest, MissingSocketDirectoryIsCreated)
{
    // Several levels of this path don't exist yet. Building the platform must create the whole
    // chain before it makes the sockets.
    m_socketDir = m_dir.path().toStdString() + "/var/lib/vexa/vexa-1-u/sockets";
    vexa::appstream::SystemConfiguration::instance().set_socket_directory(m_socketDir);
    makePlatform(Rect{0, 0, 540, 960});
    struct stat info {};
    ASSERT_EQ(::stat(m_socketDir.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(sockets().size(), 3u);
}

TEST_F(InputDevicesTest, StaleSocketInUseFailsTheDevice)
{
    makePlatform(Rect{0, 0, 540, 960});
    // A live listener that already owns the next device's socket file must
    // fail its creation.
    const vexa::UniqueFd holder = listenAt(m_socketDir + "/event" + std::to_string(nextDeviceNumber()));
    ASSERT_TRUE(holder.valid());
    // create_device after makePlatform makes a fourth device, which would take nextDeviceNumber();
    // the live listener there must make it throw.
    EXPECT_ANY_THROW(m_manager->create_device());
}

// A device whose socket cannot be set up stays off; the platform and the
// other devices go on.
TEST_F(InputDevicesTest, ABusyTouchScreenSocketLeavesTheOthersUp)
{
    makePlatform(Rect{0, 0, 540, 960});
    const int next = nextDeviceNumber();
    const std::string taken = m_socketDir + "/event" + std::to_string(next);
    const vexa::UniqueFd holder = listenAt(taken);
    ASSERT_TRUE(holder.valid());

    // A second platform on the same manager makes three more devices, touch screen first. So the
    // touch screen takes the held number next, and the mouse takes next + 1.
    std::unique_ptr<VexaPlatform> second;
    std::vector<std::string> lines;
    {
        // The capture is scoped, so only this construction's lines count. There must be exactly
        // three, in this order.
        SyslogCapture log(LOG_ERR);
        second = std::make_unique<VexaPlatform>(m_manager, Rect{0, 0, 540, 960});
        lines = log.lines();
    }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "SocketHelper: Socket address has already been used: " + taken + ".");
    // Up to the reason, which is the exception's.
    EXPECT_EQ(lines[1].rfind("Input device " + taken + " could not be set up: ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("Address already in use"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].back(), '.') << lines[1];
    EXPECT_EQ(lines[2], "VexaPlatform: Input device vexa_touchscreen stays off.");

    // The touch screen's batches go nowhere; the mouse of the second
    // platform serves its client.
    Client mouse(m_socketDir + "/event" + std::to_string(next + 1));
    EXPECT_STREQ(mouse.description().name, "vexa_mouse");
    // This touch batch is meant for the touch screen, which stays off, so nothing goes out. The
    // mouse batch after it must still arrive.
    second->onSendEventData(vexa::appstream::input::buildTouchEvents(1, 1, 2, 0)->events, true, 0, 4);
    const QList<EventData> press = vexa::appstream::input::buildTouchEvents(5, 3, 4, 0)->events;
    second->onSendEventData(press, false, 0, 4);
    const std::vector<char> expected = vexa::appstream::input::encodeInputEvents(press);
    EXPECT_EQ(mouse.read(expected.size()), expected);
    // The second platform is released inside the test, before TearDown stops the runtime and drops
    // the fixture's own platform.
    second.reset();
}

TEST(VexaWindowTest, WindowsTakeProcessWideIdsAndBelongToThePlatform)
{
    QTemporaryDir dir;
    vexa::appstream::SystemConfiguration::instance().set_socket_directory(dir.path().toStdString());
    auto runtime = vexa::appstream::Runtime::create(1);
    auto manager = std::make_shared<vexa::appstream::input::Manager>(runtime);
    VexaPlatform platform(manager, Rect{0, 0, 540, 960});
    SingleWindowManager windows(&platform);
    // There is no window until initWindow. createWindow then gives a distinct window whose QObject
    // parent is the platform, so the platform deletes it along with itself.
    EXPECT_EQ(windows.window(), nullptr);
    windows.initWindow();
    ASSERT_NE(windows.window(), nullptr);
    VexaWindow *other = platform.createWindow();
    EXPECT_NE(other, windows.window());
    EXPECT_EQ(other->parent(), &platform);
    // The hooks reach the window manager, whose operations do nothing.
    platform.setWindowManager(&windows);
    platform.wakeupWindow();
    platform.setProp("persist.vexa.theme", "dark");
}

} // namespace
