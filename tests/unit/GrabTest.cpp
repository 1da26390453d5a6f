// The screen grab's decisions that need no X server and no DRM device: pixel
// formats, monitor layout, cursor blending, the fit into a buffer, the record
// the renderer reads, request checks and the start/stop codes, the DRM device
// choice.
#include "DrmDevice.h"
#include "GrabberHelper.h"
#include "X11Grabber.h"

#include "SyslogCapture.h"

#include <gtest/gtest.h>


#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>
#include <thread>
#include <vector>

using namespace vexa::appstream;

namespace {

// Each row pins the code pixelFormatCode gives for a bits-per-pixel value and its red, green and
// blue masks. The 32-bit rows differ only in where the masks sit, so swapping masks changes the
// code.
TEST(GrabPixelFormat, CodesByDepthAndMasks)
{
    struct Case {
        int bpp;
        unsigned long r, g, b;
        int code;
    } cases[] = {
        {8, 0x7, 0x38, 0xc0, 1},
        {16, 0xf800, 0x07e0, 0x001f, 2},
        {16, 0x7c00, 0x03e0, 0x001f, 3},
        {24, 0xff0000, 0x00ff00, 0x0000ff, 4},
        {24, 0x0000ff, 0x00ff00, 0xff0000, 5},
        {32, 0x00ff0000, 0x0000ff00, 0x000000ff, 6},
        {32, 0x000000ff, 0x0000ff00, 0x00ff0000, 7},
        {32, 0xff000000, 0x00ff0000, 0x0000ff00, 8},
        {32, 0x0000ff00, 0x00ff0000, 0xff000000, 9},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pixelFormatCode(c.bpp, c.r, c.g, c.b), c.code) << "bpp " << c.bpp;
}

// Masks in no known layout give 0 and log the same error once per call, hence two identical lines.
// Examples are 16-bit with red and blue swapped, or 10-bit channels.
TEST(GrabPixelFormat, UnknownLayoutIsZeroWithError)
{
    SyslogCapture log(LOG_ERR);
    EXPECT_EQ(pixelFormatCode(16, 0x001f, 0x07e0, 0xf800), 0);
    EXPECT_EQ(pixelFormatCode(32, 0x3ff00000, 0x000ffc00, 0x000003ff), 0);
    EXPECT_EQ(log.lines(), std::vector<std::string>(2, "[X11Grabber] Error: Unsupported X11 image pixel format!"));
}

// Each rectangle's corners, to compare and print.
std::vector<std::array<int32_t, 4>> corners(const std::vector<GrabRect>& rects)
{
    // Plain arrays compare with == and print in gtest failure messages, so a whole list of
    // rectangles can be checked in one expectation.
    std::vector<std::array<int32_t, 4>> out;
    for (const GrabRect& r : rects)
        out.push_back({r.x1, r.y1, r.x2, r.y2});
    return out;
}

// uncoveredRects returns the parts of the bounding box that no monitor covers. In the first
// side-by-side row, the strip 1920–3200 by 720–1080 under the 720-pixel monitor is what remains.
TEST(GrabLayout, UncoveredParts)
{
    struct Case {
        const char* what;
        std::vector<GrabRect> monitors;
        std::vector<GrabRect> uncovered;
    } cases[] = {
        {"one monitor covers all", {{0, 0, 1920, 1080}}, {}},
        {"side by side, right one shorter",
         {{0, 0, 1920, 1080}, {1920, 0, 3200, 720}},
         {{1920, 720, 3200, 1080}}},
        {"side by side, left one shorter",
         {{0, 0, 320, 240}, {320, 0, 960, 480}},
         {{0, 240, 320, 480}}},
        {"a gap between two monitors",
         {{0, 0, 100, 100}, {200, 0, 300, 100}},
         {{100, 0, 200, 100}}},
        {"a small monitor inside a big one's rows",
         {{0, 0, 100, 300}, {100, 100, 200, 200}},
         {{100, 0, 200, 100}, {100, 200, 200, 300}}},
    };
    for (const Case& c : cases) {
        // The box starts from the first monitor and grows to the smallest rectangle holding all of
        // them.
        GrabRect box = c.monitors[0];
        for (const GrabRect& m : c.monitors) {
            box.x1 = std::min(box.x1, m.x1);
            box.y1 = std::min(box.y1, m.y1);
            box.x2 = std::max(box.x2, m.x2);
            box.y2 = std::max(box.y2, m.y2);
        }
        // The order of the uncovered rectangles is part of the expectation. In the last row, the
        // part of column 100–200 above the small monitor comes before the part below it.
        EXPECT_EQ(corners(uncoveredRects(box, c.monitors)), corners(c.uncovered)) << c.what;
    }
}

TEST(GrabLayout, CaptureReachingBelowTheShorterMonitorIsBlackThere)
{
    // 2 x 2 and 4 x 4 monitors side by side; the capture spans the box.
    const std::vector<GrabRect> monitors = {{0, 0, 2, 2}, {2, 0, 6, 4}};
    // The hole is x 0–2, y 2–4: below the 2 x 2 monitor and left of the 4 x 4 one.
    const auto uncovered = uncoveredRects({0, 0, 6, 4}, monitors);
    std::vector<uint32_t> image(6 * 4, 0xffffffff);
    // The capture starts at (0, 0) and is 6 x 4. Here 24 and, below, 8 are the row lengths in
    // bytes of 4-byte pixels, and 32 is the bits per pixel.
    blackenUncovered(reinterpret_cast<uint8_t*>(image.data()), 0, 0, 6, 4, 24, 32, uncovered);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 6; ++x) {
            const bool hole = x < 2 && y >= 2;
            EXPECT_EQ(image[y * 6 + x], hole ? 0u : 0xffffffffu) << x << "," << y;
        }
    }
    // A capture at (1, 1) of 2 x 2 sees the hole in its lower-left pixel only.
    std::vector<uint32_t> part(4, 0xffffffff);
    // Desktop pixel (1, 2) is row 1, column 0 of this capture, which is index 2.
    blackenUncovered(reinterpret_cast<uint8_t*>(part.data()), 1, 1, 2, 2, 8, 32, uncovered);
    EXPECT_EQ(part, (std::vector<uint32_t>{0xffffffff, 0xffffffff, 0, 0xffffffff}));
}

// The four results fit out = first + second × (255 − third) / 255. For example, 0x40 + 0xff × 127
// / 255 = 0x40 + 127. A third argument of 255 leaves the first value, and 0 gives the second.
TEST(GrabCursor, BlendPremultipliedArgb)
{
    EXPECT_EQ(blendChannel(0x40, 0xff, 128), 0x40 + 127);
    EXPECT_EQ(blendChannel(0x40, 0x00, 128), 0x40);
    EXPECT_EQ(blendChannel(0x12, 0xff, 255), 0x12);
    EXPECT_EQ(blendChannel(0x00, 0xc8, 0), 0xc8);
}

TEST(GrabCursor, ChannelsLandWhereTheFormatPutsThem)
{
    // An opaque cursor pixel of red 0x11, green 0x22, blue 0x33.
    const unsigned long argb[] = {0xff112233};
    struct Case {
        int code;
        int bytesPerPixel;
        std::vector<uint8_t> pixel;
    } cases[] = {
        {4, 3, {0x33, 0x22, 0x11}},
        {5, 3, {0x11, 0x22, 0x33}},
        {6, 4, {0x33, 0x22, 0x11, 0xee}},
        {7, 4, {0x11, 0x22, 0x33, 0xee}},
        {8, 4, {0xee, 0x33, 0x22, 0x11}},
        {9, 4, {0xee, 0x11, 0x22, 0x33}},
    };
    for (const Case& c : cases) {
        // The pixel is prefilled with 0xee so the byte a format leaves alone shows. Codes 6 and 7
        // keep it last and codes 8 and 9 keep it first. Codes 4 and 6 put blue first, while 5 and
        // 7 put red first.
        std::vector<uint8_t> image(c.bytesPerPixel, 0xee);
        // As used here, the arguments are the image, its width and height, its row length in bytes
        // and its format code, then the ARGB cursor pixels, the cursor's position and the cursor's
        // size.
        blendCursor(image.data(), 1, 1, c.bytesPerPixel, c.code, argb, 0, 0, 1, 1);
        EXPECT_EQ(image, c.pixel) << "code " << c.code;
    }
}

TEST(GrabCursor, OnlyThePartInsideTheImageIsDrawn)
{
    // A 4x4 opaque white cursor hanging over the top-left corner of a 2x2
    // image and one that lies wholly outside it.
    std::vector<unsigned long> cursor(16, 0xffffffff);
    std::vector<uint8_t> image(2 * 2 * 4, 0);
    // At (-3, -3) a 4 x 4 cursor reaches only pixel (0, 0). Opaque white sets that pixel's three
    // colour bytes to 0xff and, in format 6, leaves the fourth byte at 0, hence a count of 3.
    blendCursor(image.data(), 2, 2, 8, 6, cursor.data(), -3, -3, 4, 4);
    EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.begin() + 3),
              std::vector<uint8_t>(3, 0xff));
    EXPECT_EQ(std::count(image.begin(), image.end(), 0xff), 3);
    // At (5, 5) the cursor misses the 2 x 2 image entirely, so the count stays 3.
    blendCursor(image.data(), 2, 2, 8, 6, cursor.data(), 5, 5, 4, 4);
    EXPECT_EQ(std::count(image.begin(), image.end(), 0xff), 3);
}

// Worked row: 1920 x 1080 into 1080 x 1920 scales to width 1080 and height 1080 × 1080 / 1920 =
// 607.5, kept as 607. It is centred at y = (1920 − 607) / 2 = 656.5, kept as 656. The third row is
// the same fit turned sideways.
TEST(GrabFit, ScreenKeepsItsAspectInsideTheBuffer)
{
    struct Case {
        int tw, th, bw, bh;
        GrabViewport v;
    } cases[] = {
        {1920, 1080, 1080, 1920, {0, 656, 1080, 607}},
        {1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},
        {1080, 1920, 1920, 1080, {656, 0, 607, 1080}},
    };
    for (const Case& c : cases) {
        const GrabViewport v = fitViewport(c.tw, c.th, c.bw, c.bh);
        EXPECT_EQ(v.x, c.v.x);
        EXPECT_EQ(v.y, c.v.y);
        EXPECT_EQ(v.width, c.v.width);
        EXPECT_EQ(v.height, c.v.height);
    }
}

// makeDescriptor turns the byte stride into a pixel stride of byteStride / 4, so 4096 / 4 = 1024.
// It takes the width when that result would be smaller, so 100 / 4 = 25 gives 100. Refused inputs
// are a zero name, widths, heights or strides of 20000 pixels, 0x7fffffff, negatives, a zero
// stride, and swap flags other than 1 and 2.
TEST(GrabRequest, DescriptorChecks)
{
    struct Case {
        const char* what;
        uint32_t name;
        int width, height, byteStride, swap;
        bool ok;
        int pixelStride;
    } cases[] = {
        {"plain", 7, 1080, 1920, 4320, 1, true, 1080},
        {"padded lines", 7, 1000, 10, 4096, 2, true, 1024},
        {"stride below 4 x width takes the width", 7, 100, 10, 100, 2, true, 100},
        {"no name", 0, 1080, 1920, 4320, 1, false, 0},
        {"width 0", 7, 0, 1920, 4320, 1, false, 0},
        {"width 20000", 7, 20000, 1920, 80000, 1, false, 0},
        {"height 20000", 7, 100, 20000, 400, 1, false, 0},
        {"negative height", 7, 100, -5, 400, 1, false, 0},
        {"stride of 20000 pixels", 7, 100, 10, 80000, 1, false, 0},
        {"huge stride does not wrap", 7, 100, 10, 0x7fffffff, 1, false, 0},
        {"swap flag 3", 7, 100, 10, 400, 3, false, 0},
        {"swap flag 0", 7, 100, 10, 400, 0, false, 0},
        {"stride 0", 7, 100, 10, 0, 1, false, 0},
        {"negative stride", 7, 100, 10, -400, 1, false, 0},
    };
    for (const Case& c : cases) {
        GrabberHelper::BufferDescriptor d;
        EXPECT_EQ(GrabberHelper::makeDescriptor(c.name, c.width, c.height, c.byteStride, c.swap, &d),
                  c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(d.pixelStride, c.pixelStride) << c.what;
        }
    }
}

// A buffer is imported only when it is as large as its sizes and stride say.
TEST(GrabRequest, TheBufferMustHoldWhatItsSizesSay)
{
    struct Case {
        const char* what;
        int width, height, byteStride;
        int64_t size;
        bool byByteStride;
        bool fits;
    } cases[] = {
        {"dma-buf, exact", 100, 10, 400, 4000, true, true},
        {"dma-buf, padded lines", 100, 10, 512, 5120, true, true},
        {"dma-buf, one byte short", 100, 10, 512, 5119, true, false},
        {"dma-buf, a pitch shorter than a line", 100, 10, 100, 100000, true, false},
        {"GEM name, stride in pixels", 100, 10, 512, 5120, false, true},
        {"GEM name, short", 100, 10, 512, 5000, false, false},
        {"GEM name, stride below a line takes the width", 100, 10, 100, 4000, false, true},
        {"no size known", 100, 10, 400, -1, true, false},
        {"empty buffer", 100, 10, 400, 0, false, false},
        {"large sizes do not overflow", 19999, 19999, 79996, int64_t(79996) * 19999, true, true},
        {"large sizes, one line short", 19999, 19999, 79996, int64_t(79996) * 19998, true, false},
    };
    for (const Case& c : cases) {
        GrabberHelper::BufferDescriptor d;
        // Every row's descriptor is valid, so only fitsBuffer decides. The last two rows use
        // 19999, which makeDescriptor still accepts: 79996 × 19999 bytes fit exactly, and one line
        // less does not.
        ASSERT_TRUE(GrabberHelper::makeDescriptor(7, c.width, c.height, c.byteStride, 1, &d)) << c.what;
        EXPECT_EQ(GrabberHelper::fitsBuffer(d, c.size, c.byByteStride), c.fits) << c.what;
    }
}

// A grabber whose X display is not there: the grab logic must carry on
// without images.
class GrabNoDisplay : public testing::Test {
protected:
    // Without DISPLAY and WAYLAND_DISPLAY, the grab code under test cannot reach a display server.
    void SetUp() override
    {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
    }
    // The grabber instance is released after each test, so none is left over for the next one.
    void TearDown() override { releaseGrabberInstance(); }
};

TEST_F(GrabNoDisplay, UnknownDisplayTypeGrabsNothing)
{
    std::vector<int> codes;
    {
        SyslogCapture log(LOG_ERR);
        // For the unknown type "sw", runGrabber returns without calling the code callback and
        // without publishing g_grabberHelper. Both are checked after the log scope closes.
        runGrabber("sw", [&codes](int code) { codes.push_back(code); });
        const auto lines = log.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "[GrabberHelper] Unknow display type! Will not grab screen."),
                  lines.end());
    }
    EXPECT_TRUE(codes.empty());
    std::lock_guard<std::mutex> lock(g_grabberMutex);
    EXPECT_EQ(g_grabberHelper, nullptr);
}

TEST_F(GrabNoDisplay, ModeNoneAndNoGrabberRefuseEveryRequest)
{
    SyslogCapture log(LOG_ERR);
    // A helper built with a null grabber still accepts registration, but its updates return -1 and
    // its loop returns at once. The whole sequence logs just one line.
    GrabberHelper none(nullptr, "drm", nullptr);
    none.registerBuffer(3);
    EXPECT_EQ(none.updateBuffer(3, 0, 0, 0, 0, 0), -1);
    EXPECT_EQ(none.updateImage(7, 100, 100, 400, 0, 1), -1);
    none.runGrabLoop();  // returns at once
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[GrabberHelper] Invalid grabber!"});
}

// The DRM mode's request bookkeeping and its start/stop codes, with a grab
// thread that can neither capture nor import a buffer.
class GrabDrmIdle : public GrabNoDisplay {
protected:
    // runGrabber runs on its own thread because it does not return until the grab is stopped.
    // start waits for it to publish g_grabberHelper, polling every 5 ms for up to 10 s.
    void start()
    {
        m_thread = std::thread([this] {
            runGrabber("drm", [this](int code) {
                std::lock_guard<std::mutex> l(m_codesMutex);
                m_codes.push_back(code);
            });
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            {
                std::lock_guard<std::mutex> l(g_grabberMutex);
                if (g_grabberHelper)
                    return;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "grabber never published";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // The grabber is stopped under g_grabberMutex, the lock every reader of the pointer takes, and
    // the thread is joined only after that lock is dropped. The base TearDown then releases the
    // instance.
    void TearDown() override
    {
        {
            std::lock_guard<std::mutex> l(g_grabberMutex);
            if (g_grabberHelper)
                g_grabberHelper->stopGrab();
        }
        if (m_thread.joinable())
            m_thread.join();
        GrabNoDisplay::TearDown();
    }
    // Calls f with g_grabberHelper while holding g_grabberMutex, so the pointer cannot be
    // published or cleared during f, and returns f's result.
    template <typename F> auto withGrabber(F f)
    {
        std::lock_guard<std::mutex> l(g_grabberMutex);
        return f(g_grabberHelper);
    }
    // Returns a copy taken under m_codesMutex, since the grab thread appends codes while the test
    // reads them.
    std::vector<int> codes()
    {
        std::lock_guard<std::mutex> l(m_codesMutex);
        return m_codes;
    }
    // Polls every 10 ms until n codes have arrived, and returns false once the limit has passed.
    bool waitForCodes(size_t n, std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (codes().size() < n) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    std::thread m_thread;
    std::mutex m_codesMutex;
    // Start and stop codes in arrival order, written from the grab thread.
    std::vector<int> m_codes;
};

TEST_F(GrabDrmIdle, BufferIdsMustBeRegistered)
{
    start();
    withGrabber([](GrabberHelper* g) {
        // An id that has not been registered is refused outright.
        EXPECT_EQ(g->updateBuffer(9, 0, 0, 0, 0, 0), -1);
        g->registerBuffer(9);
        // A registered id with an all-zero request returns 1. Requests with a nonzero name but
        // width 0, width 20000 or swap flag 3 return -1. None of these sends a code.
        EXPECT_EQ(g->updateBuffer(9, 0, 0, 0, 0, 0), 1);
        EXPECT_EQ(g->updateBuffer(9, 5, 0, 100, 400, 1), -1);
        EXPECT_EQ(g->updateBuffer(9, 5, 20000, 100, 80000, 1), -1);
        EXPECT_EQ(g->updateBuffer(9, 5, 100, 100, 400, 3), -1);
        return 0;
    });
    EXPECT_TRUE(codes().empty());
}

// The ids come from the container: past 256 a new one is not registered,
// and said so; the ones registered stay.
TEST_F(GrabDrmIdle, RegisteredIdsAreBounded)
{
    start();
    SyslogCapture log(LOG_ERR);
    withGrabber([](GrabberHelper* g) {
        // Ids 1 to 256 are kept. Only the refusal of 257 is logged, once, even though 258 to 300
        // follow and 5 is registered a second time.
        for (uint32_t id = 1; id <= 300; ++id)
            g->registerBuffer(id);
        g->registerBuffer(5);
        EXPECT_EQ(g->updateBuffer(256, 0, 0, 0, 0, 0), 1);
        EXPECT_EQ(g->updateBuffer(5, 0, 0, 0, 0, 0), 1);
        // 257 was refused, so requests for it fail like any unknown id.
        EXPECT_EQ(g->updateBuffer(257, 0, 0, 0, 0, 0), -1);
        return 0;
    });
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "[GrabberHelper] More than 256 registered buffers; buffer 257 is not registered."});
}

TEST_F(GrabDrmIdle, RequestsStartOnceAndIdleStopsOnceAndForgetsIds)
{
    start();
    withGrabber([](GrabberHelper* g) {
        g->registerBuffer(4);
        return 0;
    });
    for (int i = 0; i < 4; ++i) {
        // Nothing can be imported here: a failed draw is not reported as drawn.
        const int result = withGrabber(
            [](GrabberHelper* g) { return g->updateBuffer(4, 11, 64, 32, 256, 2); });
        EXPECT_TRUE(result == -1 || result == 0) << result;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Four requests 100 ms apart start the grab only once, giving a single code 10.
    EXPECT_EQ(codes(), std::vector<int>{10});
    const auto lastRequest = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitForCodes(2, std::chrono::seconds(5)));
    const auto idle = std::chrono::steady_clock::now() - lastRequest;
    // Code 11 comes only after at least a second without requests.
    EXPECT_GE(idle, std::chrono::milliseconds(1000));
    EXPECT_EQ(codes(), (std::vector<int>{10, 11}));
    // After the idle stop the registered id is forgotten, so even the all-zero request now returns
    // -1.
    EXPECT_EQ(withGrabber([](GrabberHelper* g) { return g->updateBuffer(4, 0, 0, 0, 0, 0); }), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // No new code arrives in the next 300 ms, so the refused request above did not start the grab
    // again.
    EXPECT_EQ(codes(), (std::vector<int>{10, 11}));
}

TEST_F(GrabDrmIdle, StopEndsTheThreadAndEmptiesThePointer)
{
    start();
    withGrabber([](GrabberHelper* g) {
        // stopGrab called from the test ends runGrabber; the thread can then be joined, and
        // g_grabberHelper is null afterwards.
        g->stopGrab();
        return 0;
    });
    m_thread.join();
    EXPECT_EQ(withGrabber([](GrabberHelper* g) { return g; }), nullptr);
}

// The DRM device the bridge opens: the primary node of the device chosen.
TEST(DrmDeviceChoice, PrimaryNodeByTagAndPrime)
{
    const std::vector<vexa::DrmDeviceNodes> twoGpus = {
        {"pci-0000_00_02_0", "/dev/dri/card0", "/dev/dri/renderD128"},
        {"pci-0000_01_00_0", "/dev/dri/card1", "/dev/dri/renderD129"},
    };
    const std::vector<vexa::DrmDeviceNodes> renderOnly = {
        {"pci-0000_00_02_0", "/dev/dri/card0", "/dev/dri/renderD128"},
        {"platform-npu", "", "/dev/dri/renderD129"},
    };
    struct Case {
        const char* what;
        // A reference to one of the two vectors above, which outlive the cases array.
        const std::vector<vexa::DrmDeviceNodes>& devices;
        std::string current;
        const char* prime;
        std::string node;
    } cases[] = {
        {"no prime: the X server's device", twoGpus, "pci-0000_01_00_0", nullptr, "/dev/dri/card1"},
        {"prime 1: the other GPU", twoGpus, "pci-0000_00_02_0", "1", "/dev/dri/card1"},
        {"prime 1 from the second GPU", twoGpus, "pci-0000_01_00_0", "1", "/dev/dri/card0"},
        {"prime by tag", twoGpus, "pci-0000_00_02_0", "pci-0000_01_00_0", "/dev/dri/card1"},
        // The same device in the manager's and in the bridge's spelling.
        {"prime by tag, colon spelling", twoGpus, "pci-0000_00_02_0", "pci-0000:01:00.0", "/dev/dri/card1"},
        {"prime names no device", twoGpus, "pci-0000_00_02_0", "pci-0000_09_00_0", "/dev/dri/card0"},
        {"other device has no primary node", renderOnly, "pci-0000_00_02_0", "1", "/dev/dri/card0"},
        {"unknown current tag", twoGpus, "", nullptr, "/dev/dri/card0"},
        {"unknown current tag, prime 1: a GPU with a tag", twoGpus, "", "1", "/dev/dri/card0"},
        {"unknown current tag, prime by tag", twoGpus, "", "pci-0000_01_00_0", "/dev/dri/card1"},
        {"current device missing", twoGpus, "pci-0000_05_00_0", nullptr, "/dev/dri/card0"},
    };
    // With no prime, the result is the current tag's primary node. Prime "1" picks the other GPU,
    // and a tag in underscore or colon-and-dot spelling picks that device. A tag naming no device,
    // or another device without a primary node, keeps the current device's node. An unknown or
    // missing current tag gives card0 unless prime names a known tag.
    for (const Case& c : cases)
        EXPECT_EQ(chooseDrmPrimaryNode(c.devices, c.current, c.prime), c.node) << c.what;
}

TEST(DrmAuthentication, FailsWithoutAServer)
{
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // XDG_RUNTIME_DIR names a folder that does not exist, and both magic values, 0 and 42, give
    // -1.
    setenv("XDG_RUNTIME_DIR", "/nonexistent-vexa-runtime", 1);
    EXPECT_EQ(authenticateDrmMagic(0), -1);
    EXPECT_EQ(authenticateDrmMagic(42), -1);
}

TEST(DrmAuthentication, NoDeviceNoBuffer)
{
    unsetenv("DISPLAY");
    // No /dev/dri on these machines: the name cannot become a dma-buf.
    if (access("/dev/dri/card0", F_OK) == 0)
        GTEST_SKIP() << "a real DRM device is present";
    // openDrmDevice returns a negative value here, and name 1 gives -1.
    EXPECT_LT(openDrmDevice(), 0);
    EXPECT_EQ(bufferNameToFd(1), -1);
}

} // namespace
