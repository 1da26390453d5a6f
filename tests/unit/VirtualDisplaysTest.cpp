// Window control and virtual displays over real sockets in a temporary
// socket folder, with the stand-in renderer library loaded.
#include "ControlSocket.h"
#include "FdIo.h"
#include "Renderer.h"
#include "VirtualDisplaySocketManager.h"

#include "FdAnswer.h"
#include "PlainSockets.h"
#include "SyslogCapture.h"

#include "wire/ControlRecords.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdio>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <functional>
#include <mutex>
#include <optional>
#include <algorithm>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vexa::appstream;

using namespace vexa::wire;

namespace {

// Polls every 5 ms until condition holds or ms has passed, then tries once more, so a condition
// that turns true right at the deadline still counts.
bool waitFor(const std::function<bool()> &condition, int ms = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// A display's own socket: records every post and answers it in its way.
class DisplayServer
{
public:
    enum class Way {
        Answers,
        // Answers one byte at a time, 1.2 s before each.
        AnswersAByteEvery1200ms,
        // Records each post but writes no reply, so the bridge waits on it for ever.
        ReadsAndNeverAnswers,
        // Reads the record, then closes the connection without recording it.
        HangsUpOnAPost,
        // Reads each record one byte a call, and pauses 2 ms after it.
        ReadsAByteAtATime,
    };

    // Listens at vexa_front_virtualDisplay_<id> inside dir, which is where the bridge looks for
    // display id, and serves on its own thread until destroyed.
    DisplayServer(const QString &dir, int id, Way way = Way::Answers)
        : m_way(way)
    {
        const std::string path = QStringLiteral("%1/vexa_front_virtualDisplay_%2").arg(dir).arg(id).toStdString();
        m_listenFd = plainsockets::listenAt(path, 8);
        // The members the thread uses are set before the constructor body runs, so serve() starts
        // with a valid listening socket.
        m_thread = std::thread([this] { serve(); });
    }
    // serve() sees m_stop within one 20 ms poll, or, with AnswersAByteEvery1200ms, within one 1.2
    // s pause. Joining before closing means no descriptor is closed while the thread still uses
    // it.
    ~DisplayServer()
    {
        m_stop = true;
        m_thread.join();
        close(m_listenFd);
        for (int fd : m_clients)
            close(fd);
    }
    // Returns a copy made under the lock, because the serve thread appends while the test reads.
    std::vector<VirtualDisplayRecord> posts()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_posts;
    }
    int connections()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connections;
    }

private:
    // Reads one whole record; false on EOF or error. In the byte-at-a-time way, a record needs
    // kSize reads and is then followed by a 2 ms pause.
    bool readRecord(int fd, uint8_t *bytes)
    {
        if (m_way != Way::ReadsAByteAtATime)
            return plainsockets::readWhole(fd, bytes, VirtualDisplayRecord::kSize);
        for (size_t i = 0; i < VirtualDisplayRecord::kSize; ++i) {
            if (!plainsockets::readWhole(fd, bytes + i, 1))
                return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return true;
    }

    void serve()
    {
        while (!m_stop) {
            // The poll set is rebuilt on each pass, because accepts and hang-ups change m_clients.
            std::vector<pollfd> fds{{m_listenFd, POLLIN, 0}};
            for (int fd : m_clients)
                fds.push_back({fd, POLLIN, 0});
            // The 20 ms timeout lets the loop check m_stop. Timeouts and poll errors just start
            // the next pass.
            if (poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                std::lock_guard<std::mutex> lock(m_mutex);
                // The lock is for m_connections, which connections() reads from the test thread.
                // m_clients is used only on this thread until the destructor has joined it.
                m_clients.push_back(plainsockets::acceptFrom(m_listenFd));
                ++m_connections;
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                // POLLHUP is included so that a client that hung up is read, reaches EOF, and is
                // removed.
                if (!(fds[i].revents & (POLLIN | POLLHUP)))
                    continue;
                uint8_t bytes[VirtualDisplayRecord::kSize];
                if (!readRecord(fds[i].fd, bytes) || m_way == Way::HangsUpOnAPost) {
                    close(fds[i].fd);
                    m_clients.erase(std::find(m_clients.begin(), m_clients.end(), fds[i].fd));
                    // The rest of this pass is skipped. Other ready clients are still readable and
                    // are served on the next pass.
                    break;
                }
                VirtualDisplayRecord record;
                decodeVirtualDisplayRecord(bytes, sizeof(bytes), &record);
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_posts.push_back(record);
                }
                const int32_t zero = 0;
                if (m_way == Way::ReadsAndNeverAnswers)
                    continue;
                // The normal way: a four-byte zero right after each record.
                if (m_way != Way::AnswersAByteEvery1200ms) {
                    write_fully(fds[i].fd, &zero, sizeof(zero));
                    continue;
                }
                // Four bytes with a 1.2 s pause before each take 4.8 s in all. m_stop is checked
                // between bytes, so the destructor waits for at most one pause.
                for (size_t b = 0; b < sizeof(zero) && !m_stop; ++b) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
                    write_fully(fds[i].fd, reinterpret_cast<const char *>(&zero) + b, 1);
                }
            }
        }
    }

    Way m_way;
    int m_listenFd = -1;
    // Atomic because the test thread sets it while the serve thread reads it.
    std::atomic<bool> m_stop{false};
    std::vector<int> m_clients;
    std::mutex m_mutex;
    std::vector<VirtualDisplayRecord> m_posts;
    int m_connections = 0;
    std::thread m_thread;
};

// A display's own socket whose server takes the connection and then never
// reads: whatever is posted stays in the socket.
class StalledDisplay
{
public:
    StalledDisplay(const QString &dir, uint32_t id)
    {
        const std::string path = QStringLiteral("%1/vexa_front_virtualDisplay_%2").arg(dir).arg(id).toStdString();
        m_listen.reset(plainsockets::listenAt(path, 8));
        // A non-blocking listener lets posted() try accept4 without waiting while the bridge has
        // not yet connected.
        fcntl(m_listen.get(), F_SETFL, O_NONBLOCK);
    }
    // Bytes posted to it so far (0 before the bridge connected).
    int posted()
    {
        // The bridge's connection is taken on the first call after it connects; until then the
        // result stays 0.
        if (!m_connection.valid())
            m_connection.reset(accept4(m_listen.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        int bytes = 0;
        if (m_connection.valid())
            ioctl(m_connection.get(), FIONREAD, &bytes);
        return bytes;
    }

private:
    vexa::UniqueFd m_listen;
    vexa::UniqueFd m_connection;
};

// A display's own socket that the test drives step by step: it takes the
// bridge's connection, reads a record when asked, and answers, or hangs up,
// when told.
class SteppedDisplay
{
public:
    // Binds and listens with a backlog of 4. A failed bind or listen resets m_listen, and
    // listening() then reports false.
    SteppedDisplay(const QString &dir, uint32_t id)
        : m_listen(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s",
                      QStringLiteral("%1/vexa_front_virtualDisplay_%2").arg(dir).arg(id).toUtf8().constData());
        if (bind(m_listen.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || listen(m_listen.get(), 4) != 0)
            m_listen.reset();
    }
    bool listening() const { return m_listen.valid(); }

    // The next record within ms (taking the bridge's connection first), or
    // nothing.
    std::optional<VirtualDisplayRecord> read(int ms = 2000)
    {
        // Accepts only while no connection is held, and keeps the connection for later reads.
        if (!m_connection.valid() && waitReadable(m_listen.get(), ms))
            m_connection.reset(accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
        uint8_t bytes[VirtualDisplayRecord::kSize];
        // Anything other than a full record within ms, whether a timeout, EOF or error, gives
        // nothing.
        if (!m_connection.valid() || vexa::readExactly(m_connection.get(), bytes, sizeof bytes, ms)
                                         != static_cast<ssize_t>(sizeof bytes))
            return std::nullopt;
        VirtualDisplayRecord record;
        decodeVirtualDisplayRecord(bytes, sizeof bytes, &record);
        return record;
    }
    // Bytes the bridge has sent that the server has not read.
    int unread() const
    {
        int bytes = 0;
        if (m_connection.valid())
            ioctl(m_connection.get(), FIONREAD, &bytes);
        return bytes;
    }
    bool answer()
    {
        const int32_t zero = 0;
        // Writes the four-byte zero the bridge waits for as its answer; 2000 is passed to writeAll
        // as its limit. Gives false without a connection.
        return m_connection.valid() && vexa::writeAll(m_connection.get(), &zero, sizeof zero, 2000) == 0;
    }
    // Closes only the connection; the listener stays open.
    void hangUp() { m_connection.reset(); }

private:
    static bool waitReadable(int fd, int ms)
    {
        pollfd entry{fd, POLLIN, 0};
        return poll(&entry, 1, ms) == 1;
    }

    vexa::UniqueFd m_listen;
    vexa::UniqueFd m_connection;
};

// A zero-filled record with only command and id set; later helpers fill the payload.
WindowControlRecord record(uint32_t command, uint32_t id)
{
    WindowControlRecord r{};
    r.command = command;
    r.id = id;
    return r;
}

WindowControlRecord startRecord(uint32_t id, const std::string &name)
{
    WindowControlRecord r = record(WindowControlRecord::CONTROL_START_APP, id);
    // The name goes 16 bytes into the payload with no terminator; the zero fill ends it.
    memcpy(r.payload + 16, name.data(), name.size());
    return r;
}

// type, x, y and slot go to offsets 8, 12, 16 and 20 as 32-bit fields. Negative ints are cast and
// keep their bits.
WindowControlRecord mouseRecord(uint32_t id, int type, int x, int y, int slot)
{
    WindowControlRecord r = record(WindowControlRecord::CONTROL_MOUSE_EVENT, id);
    r.setU32At(8, static_cast<uint32_t>(type));
    r.setU32At(12, static_cast<uint32_t>(x));
    r.setU32At(16, static_cast<uint32_t>(y));
    r.setU32At(20, static_cast<uint32_t>(slot));
    return r;
}

// A 64-bit value at offset 8, then u, a, b, c and flag as 32-bit fields at 16 through 32.
WindowControlRecord attributesRecord(uint32_t id, int64_t value, uint32_t u, int a, int b, int c, uint32_t flag)
{
    WindowControlRecord r = record(WindowControlRecord::CONTROL_WINDOW_ATTRIBUTES, id);
    r.setI64At(8, value);
    r.setU32At(16, u);
    r.setU32At(20, static_cast<uint32_t>(a));
    r.setU32At(24, static_cast<uint32_t>(b));
    r.setU32At(28, static_cast<uint32_t>(c));
    r.setU32At(32, flag);
    return r;
}

// Makes the kernel refuse every later call of `call` with EACCES, as a
// security policy that denies it does; false where filters cannot be set.
bool refuseSystemCall(long call)
{
    // Loads the system call number from seccomp_data. If it equals call, the next statement
    // returns EACCES as errno; otherwise the jump skips it and the call is allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // An unprivileged process may install a seccomp filter only with no_new_privs set, so that
    // comes first. The filter is never removed and is inherited by children.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Tries the filter in a child that exits at once, so the test process itself stays unfiltered.
// Exit code 0 means a filter could be installed.
bool systemCallsCanBeRefused()
{
    const pid_t child = fork();
    if (child == 0)
        _exit(refuseSystemCall(__NR_listen) ? 0 : 1);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string escapedForRegex(const std::string &text)
{
    std::string escaped;
    for (const char c : text) {
        // Backslash-escapes regex metacharacters. EXPECT_EXIT treats the expected text as a regex,
        // and "(Permission denied)." holds parentheses and a dot.
        if (std::strchr(".()[]{}*+?^$|\\", c))
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// vexa_window_control cannot be published: the kernel refuses a step. The
// step's own line goes to standard error and, with the reason, to the log
// at LOG_ERR (here copied to standard error as "log: <line>"); then the
// server is given up.
TEST(WindowControlDeathTest, ARefusedStepOfThePublishSaysWhichStep)
{
    if (!systemCallsCanBeRefused())
        GTEST_SKIP() << "no seccomp filters here";
    // The threadsafe style runs the death statement in a freshly executed copy of the test binary,
    // so the child starts from a clean process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case
    {
        const char *name;
        long call;
        std::string shown;
        std::string logged;
    };
    const Case cases[] = {
        {"socket", __NR_socket, "VirtualDisplaySocketManager: Failed to create listen socket\n",
         "VirtualDisplaySocketManager: Failed to create listen socket (Permission denied)."},
        {"bind", __NR_bind, "VirtualDisplaySocketManager: Failed to bind listen socket.\n",
         "VirtualDisplaySocketManager: Failed to bind listen socket (Permission denied)."},
        {"listen", __NR_listen, "VirtualDisplaySocketManager: Failed to listen.\n",
         "VirtualDisplaySocketManager: Failed to listen (Permission denied)."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // For bind, standard error must hold the bind line, then "log: ..." with the reason, then
        // the give-up line, in that order.
        const std::string expected = escapedForRegex(c.shown + "log: " + c.logged + "\n"
                                                     + "log: VirtualDisplaySocketManager: Failed to initialize server.\n");
        // Inside the child, the manager is built before the filter is installed, so only run()
        // meets the refused call. Exit code 2 means no filter could be set, and 3 means the socket
        // was published anyway.
        EXPECT_EXIT(
            {
                QTemporaryDir sockets;
                VirtualDisplaySocketManager manager(sockets.path());
                vexa::SysLog::setSink([](int priority, const std::string &line) {
                    if (LOG_PRI(priority) == LOG_ERR)
                        std::fprintf(stderr, "log: %s\n", line.c_str());
                });
                if (!refuseSystemCall(c.call))
                    std::_Exit(2);
                manager.run();
                std::_Exit(QFileInfo::exists(sockets.path() + "/vexa_window_control") ? 3 : 0);
            },
            ::testing::ExitedWithCode(0), expected);
    }
}

class VirtualDisplays : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        ASSERT_TRUE(journalDir.isValid());
        // HOME and the renderer journal point into this test's temporary folders, so the no-close
        // flag and the journal lines belong to one test only.
        qputenv("HOME", home.path().toUtf8());
        qputenv("VEXA_TESTBED_JOURNAL", journalDir.path().toUtf8());
        const QByteArray build = qgetenv("VEXA_BUILD_DIR");
        ASSERT_FALSE(build.isEmpty());
        // Unloads whatever an earlier test left loaded, then loads the wayland renderer from the
        // build tree.
        renderer::unloadRenderer();
        ASSERT_EQ(renderer::loadRendererLibrary(build.toStdString() + "/testbed/lib/libOpenglRender_wayland.so", true),
                  0);

        manager = std::make_unique<VirtualDisplaySocketManager>(sockets.path());
        // Each signal is turned into a text event; note() takes the lock because the signals may
        // come from the manager's own threads.
        QObject::connect(manager.get(), &VirtualDisplaySocketManager::requestSendMouseEvent,
                         [this](int t, int x, int y, int s) {
                             note("mouse " + std::to_string(t) + " " + std::to_string(x) + " " + std::to_string(y)
                                  + " " + std::to_string(s));
                         });
        QObject::connect(manager.get(), &VirtualDisplaySocketManager::requestSendKeyboardEvent,
                         [this](int type, SkinKeycodeControlBuffer keys) {
                             note("keys " + std::to_string(type) + " " + std::to_string(keys.count) + " "
                                  + std::to_string(keys.keycodes[0]));
                         });
        QObject::connect(manager.get(), &VirtualDisplaySocketManager::requestCloseAndroidApp,
                         [this](int id) { note("close " + std::to_string(id)); });
        // run() publishes vexa_window_control; connectClient waits until it can connect.
        manager->run();
        ASSERT_GE(client = connectClient(), 0);
    }
    void TearDown() override
    {
        if (client >= 0)
            close(client);
        // The manager is destroyed before the renderer library is unloaded.
        manager.reset();
        renderer::unloadRenderer();
    }

    int connectClient()
    {
        const std::string path = sockets.path().toStdString() + "/vexa_window_control";
        int fd = -1;
        // Retries for up to 5 s; gives -1 if no connect succeeds.
        waitFor([&] { return (fd = plainsockets::connectTo(path)) >= 0; });
        return fd;
    }
    void send(const WindowControlRecord &r, int fd = -1)
    {
        uint8_t bytes[WindowControlRecord::kSize];
        encodeWindowControlRecord(r, bytes);
        // A negative fd means the fixture's client.
        ASSERT_EQ(write_fully(fd < 0 ? client : fd, bytes, sizeof(bytes)), 0);
    }
    // A record with a reply makes sure every record before it was handled.
    void sync(int fd = -1)
    {
        // Deleting an id that no test starts still gets the answer 0 and closes nothing. Its
        // answer shows that the records sent earlier on the same connection were handled first.
        send(record(WindowControlRecord::CONTROL_DELETE_DISPLAY, 999999), fd);
        int32_t answer = -1;
        ASSERT_TRUE(plainsockets::readWhole(fd < 0 ? client : fd, &answer, sizeof(answer)));
        ASSERT_EQ(answer, 0);
    }
    // What the bridge answers to a request for `bytes` of shared memory for
    // display 3: two status bytes, and the memory's descriptor when it gave it.
    FdAnswer askForSharedMemory(uint32_t bytes)
    {
        WindowControlRecord shm = record(WindowControlRecord::CONTROL_PREPARE_SHM, 3);
        // The size at offset 16 and 1 at offset 32; the journal line "3 4096 1" shows both are
        // passed on.
        shm.setU32At(16, bytes);
        shm.setU32At(32, 1);
        send(shm);
        return receiveFdAnswer(client);
    }
    void note(const std::string &event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }
    std::vector<std::string> seen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    // Gives the journal lines that contain " " followed by entry, so the entry matches only where
    // a word starts. A missing journal gives no lines.
    std::vector<std::string> journal(const std::string &entry)
    {
        QFile file(journalDir.path() + "/renderer.journal");
        std::vector<std::string> lines;
        if (!file.open(QIODevice::ReadOnly))
            return lines;
        for (const QByteArray &line : file.readAll().split('\n')) {
            const std::string text = line.toStdString();
            if (text.find(" " + entry) != std::string::npos)
                lines.push_back(text);
        }
        return lines;
    }

    QTemporaryDir sockets;
    QTemporaryDir home;
    QTemporaryDir journalDir;
    std::unique_ptr<VirtualDisplaySocketManager> manager;
    int client = -1;
    std::mutex mutex;
    std::vector<std::string> events;
};

TEST_F(VirtualDisplays, WindowControlSocketIsPublishedForEveryone)
{
    struct stat status;
    ASSERT_EQ(stat((sockets.path() + "/vexa_window_control").toUtf8().constData(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // Mode 0777 lets processes of any user connect to the socket.
    EXPECT_EQ(status.st_mode & 0777, 0777u);
}

TEST_F(VirtualDisplays, InputReachesOnlyTheFocusedDisplay)
{
    SkinKeycodeControlBuffer keys{};
    keys.count = 1;
    keys.keycodes[0] = 30 | (1 << 10);
    WindowControlRecord keyRecord = record(WindowControlRecord::CONTROL_KEYBOARD_EVENT, 7);
    encodeSkinKeycodeControlBuffer(keys, keyRecord.payload);

    // With no focus set, neither the mouse record nor the keyboard record for display 7 gives a
    // signal.
    send(mouseRecord(7, 1, 10, 20, 0));
    send(keyRecord);
    sync();
    EXPECT_TRUE(seen().empty());

    // Only a "focus_window" alert with a window id sets the focus.
    manager->onFocusWindowIdSet("other_title", R"({"winId": 7})");
    // The right title with malformed JSON sets no focus either.
    manager->onFocusWindowIdSet("focus_window", "not json");
    send(mouseRecord(7, 1, 10, 20, 0));
    sync();
    EXPECT_TRUE(seen().empty());
    manager->onFocusWindowIdSet("focus_window", R"({"winId": 7})");
    send(mouseRecord(7, 1, 10, 20, 0));
    // Display 7 has the focus, so the mouse record for display 8 is dropped.
    send(mouseRecord(8, 1, 1, 1, 0));
    send(keyRecord);
    sync();
    EXPECT_EQ(seen(), (std::vector<std::string>{"mouse 1 10 20 0", "keys 6 1 " + std::to_string(30 | (1 << 10))}));

    // A reset from the focused display keeps the focus; from another it drops.
    send(record(WindowControlRecord::CONTROL_FOCUS_RESET, 7));
    send(mouseRecord(7, 1, 30, 40, 0));
    send(record(WindowControlRecord::CONTROL_FOCUS_RESET, 3));
    send(mouseRecord(7, 1, 50, 60, 0));
    sync();
    // The 30 40 mouse record came after the reset from 7 and arrives; the 50 60 one came after the
    // reset from 3 and is missing.
    EXPECT_EQ(seen(), (std::vector<std::string>{"mouse 1 10 20 0", "keys 6 1 " + std::to_string(30 | (1 << 10)),
                                                "mouse 1 30 40 0"}));
}

TEST_F(VirtualDisplays, GeometryIsPostedOnStartAndOnEveryChange)
{
    DisplayServer display(sockets.path(), 4);
    // The geometry is stored before the start. The posted name comes from the start record, not
    // from this argument.
    manager->submitVirtualDisplay("ignored", 4, {1, 2, 3, 4, 5, 6});
    send(startRecord(4, "com.example.app"));
    sync();
    ASSERT_TRUE(waitFor([&] { return display.posts().size() == 1; }));
    VirtualDisplayRecord first = display.posts()[0];
    EXPECT_EQ(fixedFieldText(first.name, sizeof(first.name)), "com.example.app");
    EXPECT_EQ(first.id, 4u);
    EXPECT_EQ(std::vector<int>({first.g1, first.g2, first.g3, first.g4, first.g5, first.g6, first.status}),
              std::vector<int>({1, 2, 3, 4, 5, 6, 0}));

    // Resuming posts again with status 1, and the new geometry posts a third time with status 1
    // still set.
    manager->onAppResumed(4, "com.example.app");
    manager->submitVirtualDisplay("", 4, {10, 20, 30, 40, 50, 60});
    ASSERT_TRUE(waitFor([&] { return display.posts().size() == 3; }));
    EXPECT_EQ(display.posts()[1].status, 1);
    EXPECT_EQ(display.posts()[2].g1, 10);
    EXPECT_EQ(display.posts()[2].g6, 60);
    EXPECT_EQ(display.posts()[2].status, 1);

    // Status of a display nobody started is kept for its first post.
    manager->submitVirtualDisplayAppStatus(5, 1);
    DisplayServer five(sockets.path(), 5);
    send(startRecord(5, "b"));
    sync();
    ASSERT_TRUE(waitFor([&] { return five.posts().size() == 1; }));
    EXPECT_EQ(five.posts()[0].status, 1);
}

// The tables keyed by ids that the peers choose keep at most 256 displays;
// what comes past that is dropped and said so.
TEST_F(VirtualDisplays, TablesKeyedByIdsThePeersChooseAreBounded)
{
    {
        // Geometries: a display past the bound gets no post of its own at
        // its start, one within it does.
        SyslogCapture log(LOG_ERR);
        // 300 geometries. Only one error line appears, naming display 257, the first one past 256,
        // although all 44 past the bound are dropped.
        for (int id = 1; id <= 300; ++id)
            manager->submitVirtualDisplay("", id, {id, 2, 3, 4, 5, 6});
        EXPECT_EQ(log.lines(), std::vector<std::string>{
                                   "VirtualDisplaySocketManager: More than 256 display geometries; the one of display "
                                   "257 is dropped."});
        DisplayServer kept(sockets.path(), 5);
        // Display 300 is past the bound, so its start has no stored geometry and it gets no post.
        DisplayServer dropped(sockets.path(), 300);
        send(startRecord(5, "a"));
        send(startRecord(300, "b"));
        sync();
        ASSERT_TRUE(waitFor([&] { return kept.posts().size() == 1; }));
        EXPECT_EQ(kept.posts()[0].g1, 5);
        EXPECT_TRUE(dropped.posts().empty());
    }
    {
        SyslogCapture log(LOG_ERR);
        // Ids 1001 to 1300: the 257th, 1257, is the first dropped, and again only one line is
        // logged.
        for (uint32_t id = 1001; id <= 1300; ++id)
            send(attributesRecord(id, 1, 2, 3, 4, 5, 0));
        sync();
        EXPECT_EQ(log.lines(), std::vector<std::string>{
                                   "VirtualDisplaySocketManager: More than 256 window attributes; the one of display "
                                   "1257 is dropped."});
    }
    {
        // Display sockets: each holds a descriptor. Their servers only
        // listen; the connects complete in the backlog.
        std::vector<vexa::UniqueFd> servers;
        for (uint32_t id = 2001; id <= 2257; ++id) {
            const std::string path = QStringLiteral("%1/vexa_front_virtualDisplay_%2").arg(sockets.path()).arg(id)
                                         .toStdString();
            servers.emplace_back(plainsockets::listenAt(path, 1));
            ASSERT_TRUE(servers.back().valid());
        }
        // Displays 5 and 300 are started already.
        for (uint32_t id = 2001; id <= 2254; ++id)
            send(startRecord(id, "c"));
        // The 254 starts, with displays 5 and 300, hold 256 sockets, so 2257's start is the 257th.
        sync();
        SyslogCapture log(LOG_ERR);
        const int other = connectClient();
        send(startRecord(2257, "d"), other);
        char byte;
        // The refused start drops the client that sent it, so read sees EOF.
        EXPECT_EQ(read(other, &byte, 1), 0) << "the start is refused and its client dropped";
        close(other);
        EXPECT_EQ(log.lines(), std::vector<std::string>{
                                   "VirtualDisplaySocketManager: More than 256 display sockets; the one of display "
                                   "2257 is dropped."});
    }
}

TEST_F(VirtualDisplays, StartWithoutADisplayServerDropsTheClient)
{
    // Nothing listens at vexa_front_virtualDisplay_11, so the start fails.
    send(startRecord(11, "x"));
    char byte;
    // The bridge closes the connection: the read ends.
    EXPECT_EQ(read(client, &byte, 1), 0);
}

TEST_F(VirtualDisplays, DeleteAnswersZeroAndReleasesOnlyAStartedDisplay)
{
    DisplayServer display(sockets.path(), 2);
    send(record(WindowControlRecord::CONTROL_DELETE_DISPLAY, 2));
    int32_t answer = -1;
    ASSERT_TRUE(plainsockets::readWhole(client, &answer, sizeof(answer)));
    EXPECT_EQ(answer, 0);
    // Deleting a display that was never started answers 0 and closes nothing.
    EXPECT_TRUE(seen().empty());

    send(startRecord(2, "a"));
    send(record(WindowControlRecord::CONTROL_DELETE_DISPLAY, 2));
    answer = -1;
    ASSERT_TRUE(plainsockets::readWhole(client, &answer, sizeof(answer)));
    EXPECT_EQ(answer, 0);
    // The close signal can come after the answer, so the test waits for it.
    ASSERT_TRUE(waitFor([&] { return seen().size() == 1; }));
    EXPECT_EQ(seen(), std::vector<std::string>{"close 2"});
    // Once the display was started, the delete also reaches the renderer, once.
    EXPECT_EQ(journal("android_deleteWindowAttri 2").size(), 1u);
}

TEST_F(VirtualDisplays, HangUpOfTheStartingClientReleasesItsDisplay)
{
    DisplayServer display(sockets.path(), 3);
    const int other = connectClient();
    send(startRecord(3, "a"), other);
    sync(other);
    // Closing the client that started display 3 releases the display, just as a delete does.
    close(other);
    ASSERT_TRUE(waitFor([&] { return seen().size() == 1; }));
    EXPECT_EQ(seen(), std::vector<std::string>{"close 3"});
}

TEST_F(VirtualDisplays, LastRecordBeforeAHangUpIsStillCarriedOut)
{
    const int other = connectClient();
    manager->onFocusWindowIdSet("focus_window", R"({"winId": 9})");
    send(mouseRecord(9, 2, 3, 4, 5), other);
    // The record written just before close is still handled, so the hang-up is acted on only after
    // the bytes before it are read.
    close(other);
    ASSERT_TRUE(waitFor([&] { return seen().size() == 1; }));
    EXPECT_EQ(seen(), std::vector<std::string>{"mouse 2 3 4 5"});
}

// An ordinary hang-up, once what the client sent is read, is the warning of
// a client gone; a record cut short by the hang-up is a failed read.
TEST_F(VirtualDisplays, AHangUpAfterWholeRecordsIsAWarningNotAReadFailure)
{
    DisplayServer display(sockets.path(), 3);
    struct Case
    {
        const char *name;
        int priority;
        size_t cut; // bytes of a last record sent before the hang-up
        std::vector<std::string> lines;
    };
    // The first two cases differ only in the captured level: a hang-up after whole records logs
    // the warning, and nothing at LOG_ERR. The third sends 100 zero bytes of a further record
    // before closing.
    const Case cases[] = {
        {"whole records: the warning", LOG_WARNING, 0,
         {"VirtualDisplaySocketManager: Something wrong with client control socket."}},
        {"whole records: no error", LOG_ERR, 0, {}},
        {"a cut record: the read fails", LOG_ERR, 100,
         {"VrtualDisplaySocketManager: controlDataHandle failed to read data from client."}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = seen().size();
        std::vector<std::string> lines;
        {
            SyslogCapture log(c.priority);
            const int other = connectClient();
            send(startRecord(3, "a"), other);
            sync(other);
            // Gets no answer, so the last whole record before the close is this reset.
            send(record(WindowControlRecord::CONTROL_FOCUS_RESET, 3), other);
            if (c.cut) {
                uint8_t bytes[WindowControlRecord::kSize] = {};
                ASSERT_EQ(write_fully(other, bytes, c.cut), 0);
            }
            close(other);
            // The hang-up releases the display it started.
            ASSERT_TRUE(waitFor([&] { return seen().size() == before + 1; }));
            lines = log.lines();
        }
        EXPECT_EQ(seen().back(), "close 3");
        EXPECT_EQ(lines, c.lines);
    }
}

// A failed accept (here: no descriptor left) waits before the next try
// instead of spinning; the waiting client is served once descriptors are
// free again.
TEST_F(VirtualDisplays, AFailedAcceptWaitsBeforeTheNextTry)
{
    SyslogCapture log(LOG_DEBUG);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // dup returns the lowest free descriptor, so probe is where the next open would land.
    const int probe = dup(0);
    ASSERT_GE(probe, 0);
    close(probe);
    rlimit tight = old;
    // The limit is set 16 above probe. The socket below and the filler loop then use up every
    // descriptor under it, and the limit applies to the manager's accept in this same process.
    tight.rlim_cur = static_cast<rlim_t>(probe + 16);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    const int waiting = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::vector<int> filler;
    // dup fails with EMFILE once the limit is reached, which ends the loop.
    for (int fd; (fd = dup(0)) >= 0;)
        filler.push_back(fd);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = sockets.path().toStdString() + "/vexa_window_control";
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    // The connect completes in the listen backlog, though the server cannot accept it yet.
    ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    // For 500 ms every accept fails.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int fd : filler)
        close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    sync(waiting);
    close(waiting);
    const std::vector<std::string> lines = log.lines();
    const auto tries = std::count(lines.begin(), lines.end(), "VirtualDisplaySocketManager: Accept new client socket.");
    EXPECT_GE(tries, 2);
    // One debug line per accept try: at least the failed one and the successful one, and no more
    // than 12 over those 500 ms.
    EXPECT_LE(tries, 12) << "a failed accept is retried without a pause";
}

// At most 64 window-control clients are served at once; one more is closed at
// once, and a place that frees up takes the next.
TEST_F(VirtualDisplays, AtMost64ClientsAtOnce)
{
    std::vector<int> clients{client};
    // 63 more clients and the fixture's client fill the 64 places; a sync on each shows every one
    // is served.
    for (int i = 1; i < 64; ++i)
        clients.push_back(connectClient());
    for (int fd : clients)
        sync(fd);
    std::vector<std::string> lines;
    {
        SyslogCapture log(LOG_ERR);
        const int refused = connectClient();
        char byte;
        pollfd entry{refused, POLLIN, 0};
        // The server closes the refused connection, so it turns readable and read gives EOF.
        ASSERT_EQ(poll(&entry, 1, 5000), 1);
        EXPECT_EQ(read(refused, &byte, 1), 0);
        close(refused);
        lines = log.lines();
    }
    EXPECT_EQ(lines,
              std::vector<std::string>{"Refused a connection on vexa_window_control: 64 connections are open already"});
    // All 64 are still served after the refusal.
    for (int fd : clients)
        sync(fd);
    close(clients.back());
    clients.pop_back();
    const int next = connectClient();
    // A freed place may be seen only after the server notices the close, so the request is
    // repeated until one is answered.
    ASSERT_TRUE(waitFor([&] {
        send(record(WindowControlRecord::CONTROL_DELETE_DISPLAY, 1), next);
        int32_t answer = -1;
        return plainsockets::readWhole(next, &answer, sizeof(answer));
    }));
    close(next);
    for (size_t i = 1; i < clients.size(); ++i)
        close(clients[i]);
}

// Each post goes to the display's server alone, after the answer to the one
// before, as a server that reads one record and answers it expects. A
// server that answers 3 s late gets nothing more meanwhile, and keeps its
// display and its application.
TEST_F(VirtualDisplays, ALateDisplayServerGetsOneRecordAtATimeAndKeepsItsDisplay)
{
    SteppedDisplay display(sockets.path(), 12);
    ASSERT_TRUE(display.listening());
    send(startRecord(12, "com.example.late"));
    sync();
    SyslogCapture log(LOG_ERR);
    // Three geometries are submitted at once; the server must receive them one by one.
    for (int i = 0; i < 3; ++i)
        manager->submitVirtualDisplay("", 12, {i, 2, 3, 4, 5, 6});
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::optional<VirtualDisplayRecord> got = display.read();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->g1, i);
        EXPECT_EQ(fixedFieldText(got->name, sizeof(got->name)), "com.example.late");
        if (i == 0) {
            // For the 3 s after the first record, nothing more is queued, because the second
            // record waits for the answer to the first.
            const auto answerAt = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (std::chrono::steady_clock::now() < answerAt) {
                ASSERT_EQ(display.unread(), 0) << "a record came before the answer to the one before";
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        ASSERT_EQ(display.unread(), 0) << "a record came before the answer to the one before";
        ASSERT_TRUE(display.answer());
    }
    // After three answers, no further record comes within 300 ms.
    EXPECT_FALSE(display.read(300)) << "a record no one posted";
    EXPECT_TRUE(seen().empty());
    EXPECT_TRUE(log.lines().empty());
}

// A display whose server has not answered yet, or has not even read, keeps
// its display however long it takes: its posts wait for it, and the other
// displays' posts do not.
TEST_F(VirtualDisplays, ASilentDisplayServerKeepsItsDisplayAndHoldsUpNoOther)
{
    using Way = DisplayServer::Way;
    struct Case
    {
        const char *name;
        std::optional<Way> server; // none: a server that never reads
        int posts;
        size_t got; // records it has read 3.5 s later
    };
    // Four bytes 1.2 s apart take 4.8 s, so at 3.5 s the first answer is unfinished and 1 of 2
    // posts has been read. The reader that never answers has read 1 of 3. The server that never
    // reads has exactly one record queued out of 600, since each later post waits for the answer
    // to the one before.
    const Case cases[] = {
        {"answers a byte every 1.2 s", Way::AnswersAByteEvery1200ms, 2, 1},
        {"reads and never answers", Way::ReadsAndNeverAnswers, 3, 1},
        {"never reads", std::nullopt, 600, 0},
    };
    std::vector<std::unique_ptr<DisplayServer>> servers;
    std::vector<std::unique_ptr<StalledDisplay>> stalled;
    uint32_t id = 60;
    for (const Case &c : cases) {
        ++id;
        if (c.server)
            servers.push_back(std::make_unique<DisplayServer>(sockets.path(), id, *c.server));
        else
            stalled.push_back(std::make_unique<StalledDisplay>(sockets.path(), id));
        send(startRecord(id, "a"));
    }
    // A normal server: all 100 posts must reach it within 2 s, whatever the others do.
    DisplayServer good(sockets.path(), 69);
    send(startRecord(69, "good"));
    sync();
    SyslogCapture log(LOG_ERR);
    const auto start = std::chrono::steady_clock::now();
    id = 60;
    for (const Case &c : cases) {
        ++id;
        for (int i = 0; i < c.posts; ++i)
            manager->submitVirtualDisplay("", id, {i, 1, 1, 1, 1, 1});
    }
    for (int i = 0; i < 100; ++i)
        manager->submitVirtualDisplay("", 69, {i, 1, 1, 1, 1, 1});
    // All 705 submissions return within 500 ms, so none of them waits on a server.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_TRUE(waitFor([&] { return good.posts().size() == 100; }, 2000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    // Sleeps until 3.5 s after start before counting.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500) - (std::chrono::steady_clock::now() - start));
    id = 60;
    auto server = servers.begin();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        if (c.server)
            EXPECT_EQ((*server++)->posts().size(), c.got);
        else
            EXPECT_EQ(stalled.front()->posted(), static_cast<int>(VirtualDisplayRecord::kSize));
    }
    // No display is closed and nothing is logged at LOG_ERR.
    EXPECT_TRUE(seen().empty());
    EXPECT_TRUE(log.lines().empty());
}

// Only a server that has gone, or that leaves 1024 posts unanswered, loses
// its display: the post fails with its line, and the manager is asked to
// close the application.
TEST_F(VirtualDisplays, ADisplayServerThatHasGoneOrOwes1024AnswersIsReleased)
{
    const std::string post = "VirtualDisplaySocket: Failed to post virtual display ";
    const std::string answer = "VirtualDisplaySocket: Failed to receive post return value for virtual display ";
    const auto geometry = [this](uint32_t id) { manager->submitVirtualDisplay("", static_cast<int>(id), {1, 2, 3, 4, 5, 6}); };
    struct Case
    {
        const char *name;
        std::function<void(SteppedDisplay &display, uint32_t id)> act;
        std::string line;
    };
    // Hanging up while an answer is owed gives the failed-receive line. Hanging up after answering
    // makes the next post fail. 1025 posts to a server that never reads give the failed-post line.
    const Case cases[] = {
        {"hangs up owing an answer",
         [&](SteppedDisplay &display, uint32_t id) {
             geometry(id);
             ASSERT_TRUE(display.read());
             display.hangUp();
         },
         answer},
        {"hangs up with nothing owed, before the next post",
         [&](SteppedDisplay &display, uint32_t id) {
             geometry(id);
             ASSERT_TRUE(display.read());
             ASSERT_TRUE(display.answer());
             display.hangUp();
             geometry(id);
         },
         post},
        {"never reads 1025 posts",
         [&](SteppedDisplay &, uint32_t id) {
             for (int i = 0; i < 1025; ++i)
                 geometry(id);
         },
         post},
    };
    uint32_t id = 70;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        SteppedDisplay display(sockets.path(), id);
        ASSERT_TRUE(display.listening());
        send(startRecord(id, "a"));
        sync();
        SyslogCapture log(LOG_ERR);
        c.act(display, id);
        const auto acted = std::chrono::steady_clock::now();
        EXPECT_TRUE(waitFor([&] { return !seen().empty(); }));
        // The close must be asked for within 1 s of the act.
        EXPECT_LT(std::chrono::steady_clock::now() - acted, std::chrono::milliseconds(1000));
        EXPECT_EQ(seen(), std::vector<std::string>{"close " + std::to_string(id)});
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line + std::to_string(id) + "."});
        // Cleared under the fixture's lock, so the next case starts with no events.
        std::lock_guard<std::mutex> lock(mutex);
        events.clear();
    }
}

// A start's post that fails (its server hangs up on it) keeps the display's
// socket; the next post on it fails at once and releases the display.
TEST_F(VirtualDisplays, AFailedPostOfAStartKeepsTheDisplayUntilTheNextPost)
{
    DisplayServer display(sockets.path(), 9, DisplayServer::Way::HangsUpOnAPost);
    manager->submitVirtualDisplay("", 9, {1, 2, 3, 4, 5, 6});
    std::mutex linesMutex;
    std::vector<std::string> lines;
    // Keeps only lines about display 9, as "<priority> <line>"; the previous sink is put back
    // afterwards.
    const auto previous = vexa::SysLog::setSink([&](int priority, const std::string &line) {
        if (line.find(" 9.") == std::string::npos)
            return;
        std::lock_guard<std::mutex> lock(linesMutex);
        lines.push_back(std::to_string(LOG_PRI(priority)) + " " + line);
    });
    const auto logged = [&] {
        std::lock_guard<std::mutex> lock(linesMutex);
        return lines;
    };
    send(startRecord(9, "a"));
    sync();
    // Five lines show the start handled and its post failed, yet no close is asked for.
    ASSERT_TRUE(waitFor([&] { return logged().size() == 5; }));
    EXPECT_TRUE(seen().empty());
    // This post fails at once and asks for the close within the call, so seen() is checked without
    // waiting.
    manager->submitVirtualDisplay("", 9, {1, 2, 3, 4, 5, 6});
    vexa::SysLog::setSink(previous);
    EXPECT_EQ(seen(), std::vector<std::string>{"close 9"});
    // 7 is LOG_DEBUG and 3 is LOG_ERR.
    const std::vector<std::string> expected = {
        "7 VrtualDisplaySocketManager: CONTROL_START_APP from client with id 9.",
        "7 VirtualDisplaySocketManager: Create socket for virtual display client with id 9.",
        "7 VirtualDisplaySocketManager: Connect to virtual display client with id 9.",
        "3 VirtualDisplaySocket: Failed to receive post return value for virtual display 9.",
        "7 VirtualDisplaySocketManager: CONTROL_START_APP postVirtualDisplay failed with id 9.",
        "3 VirtualDisplaySocket: Failed to post virtual display 9.",
        "7 VirtualDisplaySocketManager: submitVirtualDisplay delete id 9.",
    };
    EXPECT_EQ(logged(), expected);
}

// A display server that reads one byte at a time gets every record whole,
// in order.
TEST_F(VirtualDisplays, ASlowDisplayServerGetsEveryRecordInOrder)
{
    DisplayServer display(sockets.path(), 8, DisplayServer::Way::ReadsAByteAtATime);
    send(startRecord(8, "com.example.slow"));
    sync();
    // 600 records, each read one byte a call with a 2 ms pause after it, take well over a second
    // to drain; the 20 s wait leaves room for that.
    const int posts = 600;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < posts; ++i)
        manager->submitVirtualDisplay("", 8, {i, -i, 3, 4, 5, 6});
    // Submitting must not wait for the slow reader.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    ASSERT_TRUE(waitFor([&] { return display.posts().size() == static_cast<size_t>(posts); }, 20000));
    const std::vector<VirtualDisplayRecord> got = display.posts();
    for (int i = 0; i < posts; ++i) {
        SCOPED_TRACE(i);
        const VirtualDisplayRecord &r = got[static_cast<size_t>(i)];
        EXPECT_EQ(fixedFieldText(r.name, sizeof(r.name)), "com.example.slow");
        EXPECT_EQ(r.id, 8u);
        // g2 carries -i, so negative values must arrive unchanged.
        EXPECT_EQ(std::vector<int>({r.g1, r.g2, r.g3, r.g4, r.g5, r.g6, r.status}),
                  std::vector<int>({i, -i, 3, 4, 5, 6, 0}));
    }
    EXPECT_TRUE(seen().empty());
}

// A display's server that takes the connection and never reads holds up
// nobody: not the window-control clients (their thread posts at a start,
// and a delete takes the lock the posts are made under), not the other
// displays the display-control library reports after it, not the main
// thread when an application is resumed.
TEST_F(VirtualDisplays, ADisplayServerThatNeverReadsHoldsUpNobody)
{
    struct Case
    {
        const char *name;
        bool startPosts; // else the case's own call posts, after the start
        std::function<void(uint32_t id)> post;
        size_t goodPosts; // posts the good display gets meanwhile
    };
    DisplayServer good(sockets.path(), 99);
    send(startRecord(99, "good"));
    sync();
    const int starter = connectClient();
    // goodPosts is 1 only where the case itself posts to display 99 after the stalled display;
    // that post must still arrive.
    const Case cases[] = {
        {"a start posts the stored geometry", true, [&](uint32_t id) { send(startRecord(id, "a"), starter); }, 0},
        {"the library reports it and then another display", false,
         [&](uint32_t id) {
             manager->submitVirtualDisplay("", id, {1, 2, 3, 4, 5, 6});
             manager->submitVirtualDisplay("", 99, {1, 2, 3, 4, 5, 6});
         },
         1},
        {"its application is resumed", false, [&](uint32_t id) { manager->onAppResumed(id, "a"); }, 0},
    };
    uint32_t id = 80;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        StalledDisplay display(sockets.path(), id);
        // A geometry is stored, with no post: before the start, which posts
        // it, or after it, so that the case's own call posts first.
        if (!c.startPosts) {
            send(startRecord(id, "a"), starter);
            sync(starter);
        }
        manager->submitVirtualDisplayAppStatus(static_cast<int>(id), 0);
        // Also takes the bridge's connection if it has been made.
        const int before = display.posted();
        const size_t goodPosts = good.posts().size();
        const auto start = std::chrono::steady_clock::now();
        // The case's call runs on its own thread, so the test can check the fixture's client even
        // while that call is under way.
        std::thread caller([&] { c.post(id); });
        // At least one more record is queued, so the post to the stalled display has begun.
        ASSERT_TRUE(waitFor([&] { return display.posted() > before; }));
        // A good client whose record takes the lock.
        sync();
        // Both the sync and the caller's return must come within 1 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
        caller.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
        EXPECT_TRUE(waitFor([&] { return good.posts().size() == goodPosts + c.goodPosts; }, 1000));
        // Deleting the display ends the case; its answer is read so the client stays in step for
        // the next case.
        send(record(WindowControlRecord::CONTROL_DELETE_DISPLAY, id));
        int32_t reply = -1;
        ASSERT_TRUE(plainsockets::readWhole(client, &reply, sizeof(reply)));
        std::lock_guard<std::mutex> lock(mutex);
        events.clear();
    }
    close(starter);
}

TEST_F(VirtualDisplays, NoCloseFlagKeepsTheApplication)
{
    // HOME is this test's temporary folder, so the flag affects only this test.
    QDir(home.path()).mkpath(".config/vexa");
    QFile flag(home.path() + "/.config/vexa/no_close_android_app");
    ASSERT_TRUE(flag.open(QIODevice::WriteOnly));
    flag.close();
    DisplayServer display(sockets.path(), 2);
    send(startRecord(2, "a"));
    send(record(WindowControlRecord::CONTROL_DELETE_DISPLAY, 2));
    int32_t answer = -1;
    ASSERT_TRUE(plainsockets::readWhole(client, &answer, sizeof(answer)));
    // No close is asked for, but the renderer still gets deleteWindowAttri.
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(journal("android_deleteWindowAttri 2").size(), 1u);
}

TEST_F(VirtualDisplays, IdenticalAttributesReachTheRendererOnceUnlessFlagged)
{
    DisplayServer display(sockets.path(), 5);
    // Before the display is started nothing reaches the renderer.
    send(attributesRecord(5, 1, 2, 3, 4, 5, 0));
    send(startRecord(5, "a"));
    send(attributesRecord(5, 10, 2, 3, 4, 5, 0));
    // The record before the start gave nothing. This one differs from the last only in the u32 at
    // offset 16, so it is not passed on.
    send(attributesRecord(5, 10, 99, 3, 4, 5, 0));  // only the unstored u32 differs
    // Same values with flag 1 are passed on again.
    send(attributesRecord(5, 10, 2, 3, 4, 5, 1));
    // Changed values are passed on.
    send(attributesRecord(5, -7, 2, 3, 4, 6, 0));
    sync();
    EXPECT_EQ(journal("android_updateWindowAttri"),
              (std::vector<std::string>{"wayland android_updateWindowAttri 5 10 2 3 4 5 0",
                                        "wayland android_updateWindowAttri 5 10 2 3 4 5 1",
                                        "wayland android_updateWindowAttri 5 -7 2 3 4 6 0"}));
}

TEST_F(VirtualDisplays, SharedMemoryAndDynamicSizeGoToTheRenderer)
{
    const FdAnswer given = askForSharedMemory(4096);
    // Two zero status bytes and a descriptor.
    EXPECT_EQ(given.bytes, (std::vector<uint8_t>{0, 0}));
    ASSERT_GE(given.fd.get(), 0);
    struct stat status;
    EXPECT_EQ(fstat(given.fd.get(), &status), 0);
    // The descriptor's size is the 4096 bytes asked for.
    EXPECT_EQ(status.st_size, 4096);

    // A refused request is answered with a non-zero status and no descriptor.
    const FdAnswer refused = askForSharedMemory(0);
    // For a size of 0 the second status byte is EINVAL.
    EXPECT_EQ(refused.bytes, (std::vector<uint8_t>{0, EINVAL}));
    EXPECT_EQ(refused.fd.get(), -1);

    WindowControlRecord dynamic = record(WindowControlRecord::CONTROL_SET_DYNAMIC_SIZE, 3);
    dynamic.setU32At(8, 720);
    dynamic.setU32At(12, 1280);
    dynamic.setU32At(16, 320);
    // A single byte 0xff, which the renderer gets as 255.
    dynamic.payload[12] = 0xff;  // the byte at offset 20
    send(dynamic);
    sync();
    // Both requests reach the renderer, the refused one with size 0.
    EXPECT_EQ(journal("android_prepareShmData"),
              (std::vector<std::string>{"wayland android_prepareShmData 3 4096 1",
                                        "wayland android_prepareShmData 3 0 1"}));
    EXPECT_EQ(journal("android_setSupportDynamicSize"),
              std::vector<std::string>{"wayland android_setSupportDynamicSize 3 720 1280 320 255"});
}

// With the default renderer (no shared memory), a request is answered with
// a non-zero status and no descriptor, and nothing reaches the renderer.
TEST_F(VirtualDisplays, SharedMemoryWithTheDefaultRendererIsRefused)
{
    renderer::unloadRenderer();
    ASSERT_EQ(renderer::loadRendererLibrary(qgetenv("VEXA_BUILD_DIR").toStdString() + "/testbed/lib/libOpenglRender.so",
                                            false),
              0);
    const FdAnswer refused = askForSharedMemory(4096);
    // Here the second status byte is 1, not EINVAL as for a zero size with the wayland library.
    EXPECT_EQ(refused.bytes, (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(refused.fd.get(), -1);
    // A refused request makes no renderer call.
    EXPECT_TRUE(journal("android_prepareShmData").empty());
}

// The renderer is never unloaded under a call: the window-control thread is
// inside android_updateWindowAttri (a slow one) when the main thread unloads.
TEST_F(VirtualDisplays, TheRendererIsNotUnloadedWhileACallIsUnderWay)
{
    // Makes the testbed renderer's android_updateWindowAttri slow.
    qputenv("VEXA_TESTBED_RENDERER_SLOW", "android_updateWindowAttri");
    DisplayServer display(sockets.path(), 5);
    send(startRecord(5, "a"));
    sync();
    send(attributesRecord(5, 10, 2, 3, 4, 5, 0));
    // The journal line shows the window-control thread has entered the call.
    ASSERT_TRUE(waitFor([&] { return journal("android_updateWindowAttri").size() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    // unloadRenderer must wait for the call to return, which takes at least 200 ms here.
    renderer::unloadRenderer();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200))
        << "unloaded while the call was under way";
    // After unloading, withEntryPoints sees a null handle.
    EXPECT_EQ(renderer::withEntryPoints([](const renderer::EntryPoints &points) { return points.handle; }), nullptr);
    // The window-control thread came back from the call and serves on.
    sync();
    send(attributesRecord(5, 11, 2, 3, 4, 5, 0));
    sync();
    // The later attributes find no renderer, so the journal still has one line.
    EXPECT_EQ(journal("android_updateWindowAttri").size(), 1u);
    qunsetenv("VEXA_TESTBED_RENDERER_SLOW");
}

// A client that asks and never reads the answers fills its socket; the
// answers that no longer fit are not waited for.
TEST_F(VirtualDisplays, AClientThatTakesNoAnswersHoldsUpNobody)
{
    const int greedy = connectClient();
    std::atomic<bool> asking{true};
    std::thread asker([&] {
        uint8_t bytes[WindowControlRecord::kSize];
        encodeWindowControlRecord(record(WindowControlRecord::CONTROL_DELETE_DISPLAY, 77), bytes);
        // Up to 20000 deletes, each owing a 4-byte answer that is never read, so the server's
        // replies fill the socket.
        for (int i = 0; i < 20000 && asking; ++i) {
            // MSG_NOSIGNAL makes a closed socket give an error instead of a SIGPIPE that would end
            // the test.
            if (::send(greedy, bytes, sizeof bytes, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof bytes))
                break;
        }
    });
    manager->onFocusWindowIdSet("focus_window", R"({"winId": 1})");
    // 300 ms to let the answers fill the socket.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    send(mouseRecord(1, 1, 1, 1, 1));
    EXPECT_TRUE(waitFor([&] { return seen().size() == 1; }, 2000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    asking = false;
    // shutdown wakes a send blocked on a full socket, so the asker can be joined.
    shutdown(greedy, SHUT_RDWR);
    asker.join();
    close(greedy);
}

// A display server whose backlog is full does not take the connect; the
// start fails at once, and the other clients are served meanwhile.
TEST_F(VirtualDisplays, ADisplayServerWithAFullBacklogHoldsUpNobody)
{
    const std::string path = sockets.path().toStdString() + "/vexa_front_virtualDisplay_6";
    const vexa::UniqueFd display(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(display.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // A backlog of 0, and the filler's connect takes what that allows, so the bridge's connect to
    // display 6 cannot complete.
    ASSERT_EQ(listen(display.get(), 0), 0);
    const vexa::UniqueFd filler(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_EQ(connect(filler.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

    // The connect is under way once its line is out.
    std::atomic<bool> connecting{false};
    // The sink flags the line the bridge logs right before its connect.
    const auto previous = vexa::SysLog::setSink([&](int, const std::string &line) {
        if (line == "VirtualDisplaySocketManager: Connect to virtual display client with id 6.")
            connecting = true;
    });
    const int starting = connectClient();
    send(startRecord(6, "a"), starting);
    manager->onFocusWindowIdSet("focus_window", R"({"winId": 1})");
    EXPECT_TRUE(waitFor([&] { return connecting.load(); }));
    vexa::SysLog::setSink(previous);
    const auto start = std::chrono::steady_clock::now();
    // While that connect is stuck, a mouse record on the fixture's client must be handled within 2
    // s.
    send(mouseRecord(1, 1, 1, 1, 1));
    EXPECT_TRUE(waitFor([&] { return seen().size() == 1; }, 2000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    char byte;
    // The failed start drops its client, so read gives EOF.
    EXPECT_EQ(read(starting, &byte, 1), 0) << "the start failed and its client was dropped";
    close(starting);
}

TEST_F(VirtualDisplays, StalledClientIsDroppedAndOthersAreServed)
{
    const int stalled = connectClient();
    // Seven bytes, short of a whole record, and nothing more.
    ASSERT_EQ(write_fully(stalled, "partial", 7), 0);
    const int other = connectClient();
    manager->onFocusWindowIdSet("focus_window", R"({"winId": 1})");
    send(mouseRecord(1, 1, 1, 1, 1), other);
    // The other client is served while the first one stalls.
    ASSERT_TRUE(waitFor([&] { return seen().size() == 1; }, 10000));
    char byte;
    pollfd entry{stalled, POLLIN, 0};
    // Within 10 s the bridge gives up on the partial record and closes the connection, so read
    // gives EOF.
    ASSERT_EQ(poll(&entry, 1, 10000), 1);
    EXPECT_EQ(read(stalled, &byte, 1), 0);
    close(stalled);
    close(other);
}

} // namespace
