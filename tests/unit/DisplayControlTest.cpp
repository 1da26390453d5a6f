// The display-control library's loader and the fourteen callbacks, driven the
// way the container does it: through the library stand-in's socket.
#include "DisplayControlCallbacks.h"
#include "FrameLinkLoader.h"
#include "SocketManager.h"
#include "vexa/graphics/LayerComposer.h"
#include "vexa/graphics/SingleWindowComposerStrategy.h"
#include "vexa/input/SingleWindowManager.h"

#include "FakeBoServer.h"
#include "SyslogCapture.h"

#include "wire/BoBufferRecord.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace vexa::appstream;

namespace {

// Loader state is reset before and after each test. The composer is cleared on teardown so that
// one test's composer never reaches the next test.
class DisplayControl : public ::testing::Test
{
protected:
    void SetUp() override { framelink_detail::resetFrameLink(); }
    void TearDown() override
    {
        setDisplayControlComposer(nullptr);
        framelink_detail::resetFrameLink();
    }
};

// The loader reports errors on stdout, so the load runs inside a stdout capture. The load's result
// goes out through the pointer, and the printed text is the return value.
std::string capturedLoad(const char* name, int* result)
{
    ::testing::internal::CaptureStdout();
    *result = framelink_detail::loadFrameLinkLibrary(name);
    return ::testing::internal::GetCapturedStdout();
}

TEST_F(DisplayControl, BindPathMustFitASocketAddress)
{
    struct Case
    {
        const char* name;
        const char* path;
        int result;
    };
    // A Unix socket's sun_path holds 108 bytes including the terminating NUL, so 107 characters
    // fit and 108 do not.
    const std::string fits(107, 'p');
    const std::string tooLong(108, 'p');
    // A null or empty path gives -1, and a path too long for the address gives -7.
    const Case cases[] = {
        {"null", nullptr, -1},
        {"empty", "", -1},
        {"107 bytes", fits.c_str(), 0},
        {"108 bytes", tooLong.c_str(), -7},
        {"ordinary", "/var/lib/vexa/vexa-1000-u/sockets/display-control", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(setFrameLinkBindPath(c.path), c.result) << c.name;
}

TEST_F(DisplayControl, LoaderFailuresAreReportedAndLeaveNothingLoaded)
{
    int result = 0;
    std::string out = capturedLoad("libNoSuchFrameLink", &result);
    EXPECT_EQ(result, -1);
    // rfind with position 0 checks that the output begins with this prefix, since the loader's own
    // error text follows it. The message shows ".so" added to a bare name.
    EXPECT_EQ(out.rfind("emulator: ERROR: Could not load display control library [libNoSuchFrameLink.so]: ", 0), 0u)
        << out;

    // A library without the entry points: a name with a dot is taken as is.
    out = capturedLoad("libm.so.6", &result);
    EXPECT_EQ(result, -1);
    EXPECT_NE(out.find("emulator: ERROR: display control: Could not find required symbol (initFrameLink): "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("emulator: ERROR: Display control library could not be initialized!\n"), std::string::npos)
        << out;
    // After a failed load no callback table is handed out, and starting is refused with a message.
    EXPECT_EQ(frameLinkDecoderInstance(), nullptr);

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(startFrameLink(), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "emulator: ERROR: Can't start display control without support libraries\n");
}

// Plays the library's client side of the display-control socket. One request is sent per line, and
// one answer line comes back.
class Container
{
public:
    explicit Container(const std::string& path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path is cut short one byte before the end, so sun_path always keeps its terminating
        // NUL.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Container() { ::close(fd_); }
    bool connected() const { return connected_; }

    // One request, one answer line, within a bound.
    std::string ask(const std::string& request)
    {
        const std::string line = request + "\n";
        // MSG_NOSIGNAL makes a closed peer an error rather than a SIGPIPE that would end the test.
        // A partial send also counts as a failure.
        if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
            return "<send failed>";
        std::string answer;
        char c;
        // Reads one byte at a time until a newline, waiting up to 5000 ms for each byte. A
        // timeout, an error or end of stream gives "<no answer>".
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1 || ::recv(fd_, &c, 1, 0) != 1)
                return "<no answer>";
            if (c == '\n')
                return answer;
            answer += c;
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// The stand-in is found by its bare name on LD_LIBRARY_PATH, as the bridge
// finds the real one on the loader's path.
TEST_F(DisplayControl, ServerRunsTheCallbacksTheBridgeFilledIn)
{
    TempDir dir;
    ::setenv("VEXA_TESTBED_JOURNAL", dir.path.c_str(), 1);
    const std::string bindPath = dir.path + "/display-control";
    // Loading and starting a second time also return 0, so repeated calls are accepted.
    ASSERT_EQ(loadFrameLink(), 0);
    EXPECT_EQ(loadFrameLink(), 0);
    ASSERT_EQ(setFrameLinkBindPath(bindPath.c_str()), 0);
    ASSERT_EQ(startFrameLink(), 0);
    EXPECT_EQ(startFrameLink(), 0);
    FrameLinkCallbacks* table = frameLinkDecoderInstance();
    ASSERT_NE(table, nullptr);
    // Filling the table points the library at the callbacks. The size set here is what "width" and
    // "height" answer.
    fillDisplayControlCallbacks(table);
    setDisplayControlWindowSize(540, 960);

    Container container(bindPath);
    ASSERT_TRUE(container.connected());

    const std::string boPath = dir.path + "/bo";
    // The server's replies are used in order, one per record it receives: 1 takes the record, 0
    // refuses it.
    FakeBoServer server(boPath, {Bytes{1, 0, 0, 0}, Bytes{0, 0, 0, 0}, Bytes{1, 0, 0, 0}});
    SocketManager sockets(QString::fromStdString(dir.path));
    sockets.connectBoServer(boPath.c_str());
    SingleWindowManager windows(nullptr);
    auto composer = std::make_shared<vexa::appstream::graphics::LayerComposer>(
        std::make_shared<vexa::appstream::graphics::SingleWindowComposerStrategy>(&windows), &sockets, nullptr);

    // Builds the expected bytes with the same encoder the bridge uses, so the comparison checks
    // content and order rather than the wire layout.
    auto record = [](uint32_t buffer, int w, int h, int stride, int bpp) {
        const auto bytes = vexa::wire::encodeBoBufferRecord({buffer, w, h, stride, bpp});
        return Bytes(bytes.begin(), bytes.end());
    };

    struct Step
    {
        const char* request;
        const char* answer;
    };
    // Before the hub sets the composer, posts fail and commits only forget.
    const Step beforeComposer[] = {
        {"layer a 9 1 1 1 4 0 0 1 1 0 0 1 1", "ok"},
        {"commit", "0"},
        {"post 5 720 1280 720 4", "-1"},
        {"window app 3 0 0 540 960 0 0", "ok"},
        {"commitwindows", "0"},
    };
    for (const Step& s : beforeComposer)
        EXPECT_EQ(container.ask(s.request), s.answer) << s.request;
    // Nothing reached the buffer server before the composer was set.
    EXPECT_TRUE(server.records().empty());

    setDisplayControlComposer(composer);
    const Step steps[] = {
        {"width", "540"},
        {"height", "960"},
        {"rate", "60"},
        {"parama", "100"},
        {"paramb", "100"},
        // The sprite is not posted; the committed frame is "a".
        {"layer Sprite 1 64 64 64 4 0 0 64 64 10 10 74 74", "ok"},
        {"layer a 2 720 1280 736 4 0 0 720 1280 0 0 720 1280", "ok"},
        {"commit", "0"},
        // Refused by the server (reply 0), then taken (reply 1).
        {"post 3 720 1280 736 4", "-1"},
        {"layer (null) 4 720 1280 736 4 0 0 720 1280 0 0 720 1280", "ok"},
        {"post 5 720 1280 736 4", "0"},
        // A commit of only sprites posts nothing and still answers 0.
        {"layer Sprite 6 64 64 64 4 0 0 64 64 0 0 64 64", "ok"},
        {"commit", "0"},
        // No screen grabber runs: the grab entries answer -1.
        {"grabbuffer 1 2 3 4 5 1", "-1"},
        {"register 1", "ok"},
        {"grabimage 2 720 1280 2880 0 1", "-1"},
        {"magic 0", "-1"},
        {"window (null) 3 0 0 540 960 0 0", "ok"},
        {"commitwindows", "0"},
    };
    for (const Step& s : steps)
        EXPECT_EQ(container.ask(s.request), s.answer) << s.request;
    // Every record the server received is listed, refused or not. The records are buffer 2 from
    // the commit, buffer 3 from the refused post, and buffer 4, the "(null)" layer, sent by the
    // post of 5.
    EXPECT_EQ(server.records(),
              (std::vector<Bytes>{record(2, 720, 1280, 736, 4), record(3, 720, 1280, 736, 4),
                                  record(4, 720, 1280, 736, 4)}));

    stopFrameLinkServer();
    struct stat st;
    // Stopping the server removes its socket file.
    EXPECT_NE(::stat(bindPath.c_str(), &st), 0) << "the server's socket is gone once it stopped";
    std::ifstream journal(dir.path + "/framelink.journal");
    std::vector<std::string> lines;
    for (std::string line; std::getline(journal, line);)
        lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "init " + bindPath);
    EXPECT_EQ(lines.back(), "stop");
    ::unsetenv("VEXA_TESTBED_JOURNAL");
}

// Layers and windows reported without a commit are kept up to a bound, the
// rest dropped and said so, rather than growing the bridge for ever.
TEST_F(DisplayControl, LayersAndWindowsBeforeACommitAreBounded)
{
    // Records the size of each layer list it is asked to compose, and returns no windows.
    class Counting : public vexa::appstream::graphics::LayerComposer::Strategy
    {
    public:
        std::map<VexaWindow*, std::vector<vexa::appstream::graphics::Layer>> create_layers(
            const std::vector<vexa::appstream::graphics::Layer>& layers) override
        {
            composed.push_back(layers.size());
            return {};
        }
        std::vector<size_t> composed;
    };
    auto counting = std::make_shared<Counting>();
    // No socket manager is passed, since this composer never sends anything.
    setDisplayControlComposer(std::make_shared<vexa::appstream::graphics::LayerComposer>(counting, nullptr, nullptr));
    struct Case
    {
        const char* name;
        std::function<void(int i)> report;
        std::function<int()> commit;
        const char* line;
    };
    const Case cases[] = {
        {"layers", [](int i) { onAddLayer("a", i, 1, 1, 1, 4, 0, 0, 1, 1, 0, 0, 1, 1); }, onCommitLayers,
         "display control: More than 256 layers before a commit; one is dropped."},
        {"windows", [](int i) { onAddWindow("w", i, 0, 0, 1, 1, 0, 0); }, onCommitWindows,
         "display control: More than 256 windows before a commit; one is dropped."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyslogCapture log(LOG_ERR);
        // 300 reports go past the bound of 256, yet only one error line is expected, so the drop
        // is logged once per frame and not once per dropped entry.
        for (int i = 0; i < 300; ++i)
            c.report(i);
        // A commit still answers 0 after entries were dropped.
        EXPECT_EQ(c.commit(), 0);
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    }
    // A commit takes what was kept; the next frame starts empty.
    EXPECT_EQ(counting->composed, std::vector<size_t>{256});
    // A post composes a list of exactly one layer, which shows the earlier commit left nothing
    // pending.
    EXPECT_EQ(onPostLayer(1, 1, 1, 1, 4), 0);
    EXPECT_EQ(counting->composed, (std::vector<size_t>{256, 1}));
}

// The library may call from several threads at once; lists shared between
// them must survive that (the sanitizer build shows a race as a crash).
TEST_F(DisplayControl, CallbacksFromManyThreadsAtOnce)
{
    // Four threads each add a layer and a window on every pass, and post and commit on every
    // seventh pass. Posts answer -1 because no composer is set in this test.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 2000; ++i) {
                onAddLayer("a", i, 1, 1, 1, 4, 0, 0, 1, 1, 0, 0, 1, 1);
                onAddWindow("w", i, 0, 0, 1, 1, 0, 0);
                if (i % 7 == 0) {
                    EXPECT_EQ(onPostLayer(i, 1, 1, 1, 4), -1);
                    EXPECT_EQ(onCommitLayers(), 0);
                    EXPECT_EQ(onCommitWindows(), 0);
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // The final commits answer 0 whatever the threads left pending.
    EXPECT_EQ(onCommitLayers(), 0);
    EXPECT_EQ(onCommitWindows(), 0);
}

} // namespace
