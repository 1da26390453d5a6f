// The layer composer: which layer reaches the frame-buffer server, the bytes
// it sees, and what its reply (or its silence) makes of the post.
#include "SocketManager.h"
#include "VirtualDisplaySocketManager.h"
#include "vexa/graphics/LayerComposer.h"
#include "vexa/graphics/SingleWindowComposerStrategy.h"
#include "vexa/input/SingleWindowManager.h"

#include "FakeBoServer.h"

#include "wire/BoBufferRecord.h"
#include "wire/ControlRecords.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace vexa::appstream;

using vexa::appstream::graphics::Layer;
using vexa::appstream::graphics::LayerComposer;
using vexa::appstream::graphics::SingleWindowComposerStrategy;
using vexa::wire::WindowControlRecord;
using vexa::wire::VirtualDisplayRecord;
using vexa::wire::decodeVirtualDisplayRecord;
using vexa::wire::encodeWindowControlRecord;

namespace {

// The reply bytes a FakeBoServer sends back, encoded with the wire helper.
Bytes reply(int32_t value)
{
    const auto bytes = vexa::wire::encodeBoBufferReply(value);
    return Bytes(bytes.begin(), bytes.end());
}

// Only name and buffer vary; the size fields match those recordOf uses, so the record the composer
// posts compares equal byte for byte.
Layer layer(const std::string& name, uint32_t buffer)
{
    Layer l;
    l.name = name;
    l.buffer = buffer;
    l.rwidth = 720;
    l.rheight = 1280;
    l.stride = 736;
    l.bpp = 4;
    // Screen and crop are not in the posted record; crop.right (7) is checked later, where layers
    // are grouped.
    l.screen = Rect{1, 2, 3, 4};
    l.crop = Rect{5, 6, 7, 8};
    return l;
}

Bytes recordOf(uint32_t buffer)
{
    // The five fields are buffer, width, height, stride and bytes per pixel, the same values
    // layer() sets.
    const auto bytes = vexa::wire::encodeBoBufferRecord({buffer, 720, 1280, 736, 4});
    return Bytes(bytes.begin(), bytes.end());
}

// --- composition -------------------------------------------------------------

TEST(LayerComposer, PostsTheFirstLayerThatIsNotTheSpriteAndReadsTheReply)
{
    struct Case
    {
        const char* name;
        std::vector<Layer> layers;
        // The server's byte replies in order; an empty list means it hangs up without answering.
        std::vector<Bytes> answers;
        int result;
        std::vector<Bytes> posted;
    };
    // The result is 0 for any reply above zero and -1 for zero, a negative value or a missing or
    // short reply; with no layer to post, nothing is sent and the result is 0.
    const Case cases[] = {
        {"server takes the frame", {layer("a", 7)}, {reply(1)}, 0, {recordOf(7)}},
        {"server refuses the frame", {layer("a", 7)}, {reply(0)}, -1, {recordOf(7)}},
        {"any positive reply is taken", {layer("a", 7)}, {reply(5)}, 0, {recordOf(7)}},
        {"negative reply", {layer("a", 7)}, {reply(-3)}, -1, {recordOf(7)}},
        {"sprite is skipped", {layer("Sprite", 1), layer("a", 2)}, {reply(1)}, 0, {recordOf(2)}},
        {"only the first layer is posted", {layer("a", 3), layer("b", 4)}, {reply(1)}, 0, {recordOf(3)}},
        {"a nameless layer is posted", {layer("", 9)}, {reply(1)}, 0, {recordOf(9)}},
        {"only sprites post nothing", {layer("Sprite", 1), layer("Sprite", 2)}, {}, 0, {}},
        {"no layers post nothing", {}, {}, 0, {}},
        {"server hangs up without reply", {layer("a", 7)}, {}, -1, {recordOf(7)}},
        // A reply cut short must not count: its first byte alone reads as 1.
        {"server hangs up mid-reply", {layer("a", 7)}, {Bytes{0x01}}, -1, {recordOf(7)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own folder, server and connection, so no reply or record carries over.
        TempDir dir;
        const std::string boPath = dir.path + "/bo";
        FakeBoServer server(boPath, c.answers);
        SocketManager sockets(QString::fromStdString(dir.path));
        sockets.connectBoServer(boPath.c_str());
        ASSERT_GE(sockets.frameBufferFd(), 0);

        SingleWindowManager windows(nullptr);
        // The third argument is the virtual display manager, not needed for frame-buffer posts.
        LayerComposer composer(std::make_shared<SingleWindowComposerStrategy>(&windows), &sockets, nullptr);
        EXPECT_EQ(composer.compose(c.layers), c.result);
        // records() holds the raw records the server received, one per post.
        EXPECT_EQ(server.records(), c.posted);
    }
}

TEST(LayerComposer, WithoutAFrameBufferConnectionAPostFails)
{
    TempDir dir;
    SocketManager sockets(QString::fromStdString(dir.path));
    SingleWindowManager windows(nullptr);
    auto strategy = std::make_shared<SingleWindowComposerStrategy>(&windows);

    LayerComposer unconnected(strategy, &sockets, nullptr);
    // Without a connection post_bo_buffer gives 0, the same as a refused frame, and compose fails.
    EXPECT_EQ(unconnected.post_bo_buffer(7, 720, 1280, 736, 4), 0);
    EXPECT_EQ(unconnected.compose({layer("a", 7)}), -1);

    // A missing socket manager behaves like one that was never connected.
    LayerComposer withoutSockets(strategy, nullptr, nullptr);
    EXPECT_EQ(withoutSockets.post_bo_buffer(7, 720, 1280, 736, 4), 0);
    EXPECT_EQ(withoutSockets.compose({layer("a", 7)}), -1);
}

// A post whose exchange fails part-way would leave the stream out of step: a
// late reply would answer the next record. The connection is closed instead,
// later posts fail as with none, and naming the server again reconnects.
TEST(LayerComposer, AFailedExchangeClosesTheFrameBufferConnection)
{
    struct Case
    {
        const char* name;
        std::vector<Bytes> answers;
    };
    const Case cases[] = {
        {"no reply", {}},
        {"half a reply", {Bytes{0x01, 0x00}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string boPath = dir.path + "/bo";
        // holdOpen keeps the server's side open after its answers, so the composer meets silence
        // rather than a hang-up and has to give up waiting.
        FakeBoServer server(boPath, c.answers, /*holdOpen=*/true);
        SocketManager sockets(QString::fromStdString(dir.path));
        sockets.connectBoServer(boPath.c_str());
        SingleWindowManager windows(nullptr);
        LayerComposer composer(std::make_shared<SingleWindowComposerStrategy>(&windows), &sockets, nullptr);

        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(composer.compose({layer("a", 7)}), -1);
        // The wait for a reply is bounded: a compose stuck for 4.5 s fails the test.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
        EXPECT_EQ(sockets.frameBufferFd(), -1);
        EXPECT_TRUE(server.peerClosed(2000));
        // With the connection closed, this post fails without sending anything, so only the first
        // record reached the server.
        EXPECT_EQ(composer.compose({layer("b", 8)}), -1);
        EXPECT_EQ(server.records(), std::vector<Bytes>{recordOf(7)});

        const std::string againPath = dir.path + "/bo2";
        FakeBoServer again(againPath, {reply(1)});
        // Naming a new server through the socket manager is enough: the composer posts on the
        // manager's current connection.
        sockets.connectBoServer(againPath.c_str());
        EXPECT_EQ(composer.compose({layer("c", 9)}), 0);
        EXPECT_EQ(again.records(), std::vector<Bytes>{recordOf(9)});
    }
}

// Groups are walked in map order and empty ones passed over.
TEST(LayerComposer, TakesTheFirstLayerOfTheFirstNonEmptyGroup)
{
    class TwoWindows : public LayerComposer::Strategy
    {
    public:
        std::map<VexaWindow*, std::vector<Layer>> create_layers(const std::vector<Layer>& layers) override
        {
            // Never dereferenced: only their order matters here.
            auto* first = reinterpret_cast<VexaWindow*>(std::uintptr_t{16});
            auto* second = reinterpret_cast<VexaWindow*>(std::uintptr_t{32});
            // The map sorts by pointer value, so the empty group keyed at 16 comes before the one
            // keyed at 32 that holds the layers, even though it is listed second here.
            return {{second, layers}, {first, {}}};
        }
    };
    TempDir dir;
    const std::string boPath = dir.path + "/bo";
    FakeBoServer server(boPath, {reply(1)});
    SocketManager sockets(QString::fromStdString(dir.path));
    sockets.connectBoServer(boPath.c_str());
    LayerComposer composer(std::make_shared<TwoWindows>(), &sockets, nullptr);
    EXPECT_EQ(composer.compose({layer("x", 5), layer("y", 6)}), 0);
    // Buffer 5 is the first layer of the only non-empty group.
    EXPECT_EQ(server.records(), std::vector<Bytes>{recordOf(5)});
}

// Windows reach the virtual display of their id, in the order reported, with
// the six geometry values unchanged; a window without a display posts nothing.
TEST(LayerComposer, SubmitsWindowsToTheirVirtualDisplays)
{
    TempDir dir;
    // The listener's name carries id 3, the id of the start record below; the display manager
    // connects to it.
    const std::string displayPath = dir.path + "/vexa_front_virtualDisplay_3";
    const int display = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The bounded copy leaves the last byte of the zeroed address as the terminating zero.
    std::strncpy(address.sun_path, displayPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(display, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(display, 1), 0);

    VirtualDisplaySocketManager displays(QString::fromStdString(dir.path));
    // Only control[0] is passed to the manager; the pair just gives it a valid descriptor.
    int control[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control), 0);
    WindowControlRecord start{};
    start.command = WindowControlRecord::CONTROL_START_APP;
    start.id = 3;
    // The start record makes the manager connect to display 3, so accept below finds that
    // connection already waiting.
    ASSERT_EQ(displays.handleRecord(control[0], start), 0);
    const int peer = ::accept4(display, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    // The display's answers, one per post, queued before the posts.
    const int32_t answers[2] = {0, 0};
    ASSERT_EQ(::send(peer, answers, sizeof answers, 0), static_cast<ssize_t>(sizeof answers));

    // Only the display manager is given; submitting windows needs neither the strategy nor the
    // frame-buffer sockets.
    LayerComposer composer(nullptr, nullptr, &displays);
    const std::vector<vexa::appstream::graphics::WindowRecord> windows = {
        {"first", 3, {1, 2, 3, 4, 5, 6}},
        {"elsewhere", 4, {9, 9, 9, 9, 9, 9}},
        {"second", 3, {11, 12, 13, 14, 15, 16}},
    };
    EXPECT_EQ(composer.submit_windows(windows), 0);

    struct Expected
    {
        int g1, g2, g3, g4, g5, g6;
    };
    for (const Expected& e : {Expected{1, 2, 3, 4, 5, 6}, Expected{11, 12, 13, 14, 15, 16}}) {
        uint8_t bytes[VirtualDisplayRecord::kSize];
        // MSG_WAITALL reads one whole record per post, in the order the windows were submitted.
        ASSERT_EQ(::recv(peer, bytes, sizeof bytes, MSG_WAITALL), static_cast<ssize_t>(sizeof bytes));
        VirtualDisplayRecord posted{};
        ASSERT_TRUE(decodeVirtualDisplayRecord(bytes, sizeof bytes, &posted));
        EXPECT_EQ(posted.id, 3u);
        EXPECT_EQ((std::vector<int>{posted.g1, posted.g2, posted.g3, posted.g4, posted.g5, posted.g6}),
                  (std::vector<int>{e.g1, e.g2, e.g3, e.g4, e.g5, e.g6}));
    }
    uint8_t extra;
    // MSG_DONTWAIT returns -1 at once when nothing more was sent, instead of blocking.
    EXPECT_EQ(::recv(peer, &extra, 1, MSG_DONTWAIT), -1) << "nothing posted for a window without a display";
    ::close(peer);
    ::close(control[0]);
    ::close(control[1]);
    ::close(display);
}

TEST(SingleWindowComposerStrategy, OneGroupUnderTheSingleWindow)
{
    SingleWindowManager windows(nullptr);
    SingleWindowComposerStrategy strategy(&windows);
    // Sprites are dropped wherever they appear, and the other layers keep their order.
    const auto groups = strategy.create_layers({layer("Sprite", 1), layer("a", 2), layer("Sprite", 3), layer("b", 4)});
    ASSERT_EQ(groups.size(), 1u);
    // The single group is keyed by the manager's one window.
    EXPECT_EQ(groups.begin()->first, windows.window());
    ASSERT_EQ(groups.begin()->second.size(), 2u);
    EXPECT_EQ(groups.begin()->second[0].name, "a");
    EXPECT_EQ(groups.begin()->second[1].name, "b");
    // Layers are copied into the group with all their fields, crop included.
    EXPECT_EQ(groups.begin()->second[0].crop.right, 7);

    const auto none = strategy.create_layers({layer("Sprite", 1)});
    // Even with every layer dropped there is still one group, just an empty one.
    ASSERT_EQ(none.size(), 1u);
    EXPECT_TRUE(none.begin()->second.empty());
}

} // namespace
