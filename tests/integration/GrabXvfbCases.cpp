// Screen grab cases that need a real X server; test_grab.py runs them inside
// a private world against Xvfb servers laid out for each group.
#include "GrabberHelper.h"
#include "X11Grabber.h"

#include "wire/GrabShmRecord.h"

#include "SyslogCapture.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/ipc.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <GLES2/gl2.h>
#include <X11/Xlib.h>

using namespace vexa::appstream;


namespace {

// The world's server: one 1920 x 1080 screen of depth 24.
TEST(SingleScreen, CaptureOfTheFirstMonitor)
{
    X11Grabber* g = grabberInstance(0, 0, 0, 0, true);
    ASSERT_TRUE(g->initialised());
    EXPECT_EQ(g->width(), 0);
    EXPECT_EQ(g->imageData(), nullptr);
    ASSERT_TRUE(g->capture());
    EXPECT_EQ(g->width(), 1920);
    EXPECT_EQ(g->height(), 1080);
    EXPECT_EQ(g->pixelFormat(), 6);
    EXPECT_EQ(g->imageSize(), 1920 * 4 * 1080);
    EXPECT_NE(g->imageData(), nullptr);
    EXPECT_FALSE(g->screenChanged());
    EXPECT_EQ(grabberInstance(5, 5, 5, 5, false), g);
    const int id = g->segmentId();
    ASSERT_GE(id, 0);
    releaseGrabberInstance();
    X11Grabber* again = grabberInstance(0, 0, 0, 0, true);
    // The image segment never outlives its capturer.
    ASSERT_TRUE(again->capture());
    const int againId = again->segmentId();
    ASSERT_GE(againId, 0);
    releaseGrabberInstance();
    shmid_ds info{};
    EXPECT_EQ(shmctl(id, IPC_STAT, &info), -1);
    EXPECT_EQ(shmctl(againId, IPC_STAT, &info), -1);
}

TEST(SingleScreen, SharedMemoryModeServesTheRenderer)
{
    std::mutex codesMutex;
    std::vector<int> codes;
    auto codesNow = [&] {
        std::lock_guard<std::mutex> l(codesMutex);
        return codes;
    };
    std::thread grab([&] {
        runGrabber("emugl", [&](int code) {
            std::lock_guard<std::mutex> l(codesMutex);
            codes.push_back(code);
        });
    });
    auto waitFor = [](auto pred, int seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    };
    ASSERT_TRUE(waitFor([] {
        std::lock_guard<std::mutex> l(g_grabberMutex);
        return g_grabberHelper != nullptr;
    }, 10));

    // The renderer's side: ask for a grab, then read the record under sem_shm.
    sem_t* semGrab = sem_open("sem_grab", O_RDWR);
    sem_t* semShm = sem_open("sem_shm", O_RDWR);
    ASSERT_NE(semGrab, SEM_FAILED);
    ASSERT_NE(semShm, SEM_FAILED);
    const int id = shmget(GrabberHelper::kRecordKey, 0, 0);
    ASSERT_GE(id, 0);
    shmid_ds info{};
    ASSERT_EQ(shmctl(id, IPC_STAT, &info), 0);
    EXPECT_EQ(info.shm_segsz, 24u);
    EXPECT_EQ(info.shm_perm.mode & 0777, 0600);
    void* record = shmat(id, nullptr, SHM_RDONLY);
    ASSERT_NE(record, reinterpret_cast<void*>(-1));
    sem_post(semGrab);
    ASSERT_TRUE(waitFor([&] { return !codesNow().empty(); }, 5));
    sem_wait(semShm);
    vexa::wire::GrabShmRecord r;
    vexa::wire::decodeGrabShmRecord(static_cast<const uint8_t*>(record), vexa::wire::GrabShmRecord::kSize, &r);
    sem_post(semShm);
    EXPECT_EQ(r.width, 1920u);
    EXPECT_EQ(r.height, 1080u);
    EXPECT_EQ(r.reserved, 0u);
    EXPECT_EQ(r.format, 6u);
    EXPECT_NE(r.address, 0u);
    EXPECT_EQ(codesNow(), std::vector<int>{10});
    // About 150 rounds of 10 ms after the request the container hears "stop".
    ASSERT_TRUE(waitFor([&] { return codesNow().size() >= 2; }, 6));
    EXPECT_EQ(codesNow(), (std::vector<int>{10, 11}));
    shmdt(record);
    sem_close(semGrab);
    sem_close(semShm);

    {
        std::lock_guard<std::mutex> l(g_grabberMutex);
        ASSERT_NE(g_grabberHelper, nullptr);
        g_grabberHelper->stopGrab();
    }
    grab.join();
    EXPECT_EQ(g_grabberHelper, nullptr);
    EXPECT_EQ(sem_open("sem_grab", O_RDWR), SEM_FAILED);
    EXPECT_EQ(sem_open("sem_shm", O_RDWR), SEM_FAILED);
    EXPECT_EQ(shmget(GrabberHelper::kRecordKey, 0, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(SingleScreen, DrmModeSetsUpEglAndFailsOnlyAtTheImport)
{
    SyslogCapture log(LOG_ERR);
    std::thread grab([] { runGrabber("drm", nullptr); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        {
            std::lock_guard<std::mutex> l(g_grabberMutex);
            if (g_grabberHelper)
                break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int result = 1;
    {
        std::lock_guard<std::mutex> l(g_grabberMutex);
        result = g_grabberHelper->updateImage(5, 1080, 1920, 4320, 0, 1);
    }
    // No DRM device here: never reported as drawn.
    EXPECT_NE(result, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        std::lock_guard<std::mutex> l(g_grabberMutex);
        g_grabberHelper->stopGrab();
    }
    grab.join();
    const auto lines = log.lines();
    auto has = [&](const char* text) {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    };
    EXPECT_FALSE(has("[GrabberHelper] Error: Init egl failed!"));
    EXPECT_TRUE(has("[GrabberHelper] Failed to create EGL image from DRM BO! Try to use DMA buffer."));
}

TEST(SingleScreen, AreaOutsideTheRootIsAFailedCapture)
{
    SyslogCapture log(LOG_ERR);
    X11Grabber g(0, 0, 3000, 3000, false);
    ASSERT_TRUE(g.initialised());
    EXPECT_FALSE(g.capture());
    EXPECT_EQ(g.imageData(), nullptr);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "[X11Grabber] Error: Can't get image (using shared memory)!"});
}

TEST(SingleScreen, CursorIsDrawnOnlyWhenWanted)
{
    X11Grabber with(0, 0, 0, 0, true);
    X11Grabber without(0, 0, 0, 0, false);
    ASSERT_TRUE(with.capture());
    ASSERT_TRUE(without.capture());
    ASSERT_EQ(with.imageSize(), without.imageSize());
    EXPECT_NE(std::memcmp(with.imageData(), without.imageData(), with.imageSize()), 0);
    X11Grabber again(0, 0, 0, 0, false);
    ASSERT_TRUE(again.capture());
    EXPECT_EQ(std::memcmp(again.imageData(), without.imageData(), again.imageSize()), 0);
}

// A server without XFixes.
TEST(NoXFixes, CapturedWithoutCursorAndOneWarning)
{
    SyslogCapture log(LOG_WARNING);
    X11Grabber g(0, 0, 0, 0, true);
    EXPECT_TRUE(g.initialised());
    EXPECT_TRUE(g.capture());
    EXPECT_TRUE(g.capture());
    EXPECT_EQ(g.pixelFormat(), 6);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "[X11Grabber] Warning: XFixes is not supported by X server, the "
                               "cursor has been hidden."});
}

// A server without the shared-memory extension.
TEST(NoShm, NothingIsCaptured)
{
    SyslogCapture log(LOG_ERR);
    X11Grabber g(0, 0, 0, 0, true);
    EXPECT_FALSE(g.initialised());
    EXPECT_FALSE(g.capture());
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "[X11Grabber] Can't find shared memory extension for X11 !"});
}

// A server of depth 16 (5-6-5).
TEST(Depth16, FormatCodeTwo)
{
    X11Grabber g(0, 0, 0, 0, true);
    ASSERT_TRUE(g.capture());
    EXPECT_EQ(g.pixelFormat(), 2);
    EXPECT_EQ(g.imageSize(), 640 * 2 * 480);
}

// A server whose one monitor is more than 20000 pixels wide.
TEST(HugeBox, InitialisationFails)
{
    SyslogCapture log(LOG_ERR);
    X11Grabber g(0, 0, 0, 0, false);
    EXPECT_FALSE(g.initialised());
    EXPECT_FALSE(g.capture());
    EXPECT_EQ(g.imageData(), nullptr);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"[X11Grabber] Error: Invalid screen bounding box!"});
}

TEST(NoServer, CapturesNothing)
{
    SyslogCapture log(LOG_ERR);
    X11Grabber g(0, 0, 0, 0, true);
    EXPECT_FALSE(g.initialised());
    EXPECT_FALSE(g.capture());
    EXPECT_FALSE(g.screenChanged());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[X11Grabber] Error: Can't open X display!"});
}

// -- what a stranger can plant in the shared memory and semaphores -----------

using Clock = std::chrono::steady_clock;
constexpr uid_t kStranger = 65534;
constexpr size_t kScreenBytes = 1920 * 4 * 1080;

template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds bound)
{
    const auto deadline = Clock::now() + bound;
    while (!pred()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A System V segment made under key by uid (another process, as a stranger
// would), filled with marker bytes: its id, or -1.
int plantSegment(int key, size_t size, uid_t uid, int mode, unsigned char marker)
{
    const pid_t child = fork();
    if (child == 0) {
        if (setuid(uid) != 0)
            _exit(1);
        const int id = shmget(key, size, IPC_CREAT | IPC_EXCL | mode);
        if (id < 0)
            _exit(2);
        void* at = shmat(id, nullptr, 0);
        if (at == reinterpret_cast<void*>(-1))
            _exit(3);
        std::memset(at, marker, size);
        _exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return shmget(key, 0, 0);
}

// Nobody attached the planted segment, and it holds its marker bytes only.
bool untouched(int id, size_t size, unsigned char marker)
{
    shmid_ds info{};
    if (shmctl(id, IPC_STAT, &info) != 0 || info.shm_nattch != 0)
        return false;
    const auto* at = static_cast<const unsigned char*>(shmat(id, nullptr, SHM_RDONLY));
    if (at == reinterpret_cast<const unsigned char*>(-1))
        return false;
    const bool same = std::all_of(at, at + size, [marker](unsigned char b) { return b == marker; });
    shmdt(at);
    return same;
}

// The grab thread of the display bridge, run in this process.
class GrabThread {
public:
    GrabThread()
        : m_thread([this] {
              runGrabber("emugl", [this](int code) {
                  std::lock_guard<std::mutex> l(m_mutex);
                  m_codes.push_back(code);
              });
              m_ended = true;
          })
    {
    }
    ~GrabThread() { stop(); }
    bool published()
    {
        return waitUntil([] {
            std::lock_guard<std::mutex> l(g_grabberMutex);
            return g_grabberHelper != nullptr;
        }, std::chrono::seconds(10));
    }
    bool ended(std::chrono::milliseconds bound) { return waitUntil([this] { return m_ended.load(); }, bound); }
    std::vector<int> codes()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_codes;
    }
    // Asks the thread to end; true when it did within the bound.
    bool stop(std::chrono::milliseconds bound = std::chrono::milliseconds(5000))
    {
        if (!m_thread.joinable())
            return true;
        {
            std::lock_guard<std::mutex> l(g_grabberMutex);
            if (g_grabberHelper)
                g_grabberHelper->stopGrab();
        }
        if (!ended(bound))
            return false;
        m_thread.join();
        return true;
    }
    // For a grab that hangs on today's code: lets go of whatever holds it,
    // so that the test ends with its failure instead of hanging.
    void release(sem_t* held)
    {
        for (int i = 0; i < 1000 && !m_ended; ++i) {
            sem_post(held);
            stop(std::chrono::milliseconds(10));
        }
    }

private:
    std::mutex m_mutex;
    std::vector<int> m_codes;
    std::atomic<bool> m_ended{false};
    std::thread m_thread;
};

// A record segment someone made before the bridge, under the fixed key the
// renderer knows: unless it is ours alone it is neither used nor removed, and
// grabbing stays off.
struct RecordTrap {
    const char* name;
    uid_t uid;  // kStranger, or 0 (ours: the cases run as root in their world)
    int mode;
    bool used;
};

class RecordSegment : public testing::TestWithParam<RecordTrap> {};

TEST_P(RecordSegment, OnlyOneOfOursAloneIsUsed)
{
    const RecordTrap& c = GetParam();
    ASSERT_EQ(geteuid(), 0u) << "the cases plant segments of other uids";
    const int planted = plantSegment(GrabberHelper::kRecordKey, 24, c.uid, c.mode, 0xcd);
    ASSERT_GE(planted, 0);

    SyslogCapture log(LOG_ERR);
    GrabThread grab;
    if (c.used) {
        ASSERT_TRUE(grab.published());
        EXPECT_TRUE(grab.stop());
        EXPECT_EQ(log.lines(), std::vector<std::string>{});
        // Ours: used, then removed with the grabber.
        EXPECT_EQ(shmget(GrabberHelper::kRecordKey, 0, 0), -1);
        return;
    }
    // Refused: the grab thread ends at once, leaving the segment as it was.
    const bool ended = grab.ended(std::chrono::milliseconds(3000));
    EXPECT_TRUE(ended);
    if (!ended)
        grab.stop();
    char expected[160];
    snprintf(expected, sizeof expected,
             "[GrabberHelper] Error: Share memory (%X) of uid %u with mode %03o is not ours alone! "
             "Will not grab screen.",
             GrabberHelper::kRecordKey, static_cast<unsigned>(c.uid), static_cast<unsigned>(c.mode));
    EXPECT_EQ(log.lines(), std::vector<std::string>{expected});
    EXPECT_TRUE(untouched(planted, 24, 0xcd));
    EXPECT_EQ(grab.codes(), std::vector<int>{});
    shmctl(planted, IPC_RMID, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    ShmTraps, RecordSegment,
    testing::Values(RecordTrap{"StrangersOpenToAll", kStranger, 0666, false},
                    RecordTrap{"StrangersPrivate", kStranger, 0600, false},
                    RecordTrap{"OursWritableByOthers", 0, 0606, false},
                    RecordTrap{"OursWritableByTheGroup", 0, 0620, false},
                    RecordTrap{"OursLeftByAnEarlierRun", 0, 0600, true}),
    [](const testing::TestParamInfo<RecordTrap>& info) { return std::string(info.param.name); });

// The screen's image segment is private to the capturer: a segment planted
// under any key it could have taken is never attached.
TEST(ShmTraps, TheImageSegmentTakesNoKeyAStrangerCouldPlant)
{
    std::vector<int> planted;
    for (int key = 0x58687889; key < 0x58687889 + 4; ++key) {
        const int id = plantSegment(key, kScreenBytes, kStranger, 0666, 0xab);
        ASSERT_GE(id, 0);
        planted.push_back(id);
    }
    X11Grabber* g = grabberInstance(0, 0, 0, 0, true);
    ASSERT_TRUE(g->capture());
    releaseGrabberInstance();
    for (int id : planted) {
        EXPECT_TRUE(untouched(id, kScreenBytes, 0xab)) << id;
        shmctl(id, IPC_RMID, nullptr);
    }
}

// A worker killed in the middle of a capture leaves "sem_shm" taken; the next
// one starts with fresh semaphores and answers the renderer's first request.
TEST(ShmTraps, SemaphoresLeftAtZeroByAKilledWorker)
{
    for (const char* name : {"sem_shm", "sem_grab"}) {
        sem_t* left = sem_open(name, O_CREAT | O_RDWR, 0600, 0);
        ASSERT_NE(left, SEM_FAILED);
        sem_close(left);
    }
    GrabThread grab;
    ASSERT_TRUE(grab.published());
    sem_t* semGrab = sem_open("sem_grab", O_RDWR);
    sem_t* semShm = sem_open("sem_shm", O_RDWR);
    ASSERT_NE(semGrab, SEM_FAILED);
    ASSERT_NE(semShm, SEM_FAILED);
    int value = -1;
    ASSERT_EQ(sem_getvalue(semShm, &value), 0);
    EXPECT_EQ(value, 1) << "the record's semaphore is not free";
    sem_post(semGrab);
    // The renderer reads the record within the bound...
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += GrabberHelper::kSemaphoreWaitMs / 1000;
    if (sem_clockwait(semShm, CLOCK_MONOTONIC, &deadline) == 0)
        sem_post(semShm);
    else
        ADD_FAILURE() << "the record stayed taken";
    // ... and the request is grabbed through: about 1.5 s of rounds, then
    // the container hears "stop".
    EXPECT_TRUE(waitUntil([&] { return grab.codes().size() >= 2; }, std::chrono::seconds(6)));
    EXPECT_EQ(grab.codes(), (std::vector<int>{10, 11}));
    grab.release(semShm);
    EXPECT_TRUE(grab.stop());
    sem_close(semGrab);
    sem_close(semShm);
}

// A renderer that takes "sem_shm" and never gives it back holds neither the
// grab nor the bridge's shutdown: each grab gives up after the bound.
TEST(ShmTraps, ARendererHoldingTheRecordCostsOneBoundPerGrab)
{
    SyslogCapture log(LOG_ERR);
    GrabThread grab;
    ASSERT_TRUE(grab.published());
    sem_t* semGrab = sem_open("sem_grab", O_RDWR);
    sem_t* semShm = sem_open("sem_shm", O_RDWR);
    ASSERT_NE(semGrab, SEM_FAILED);
    ASSERT_NE(semShm, SEM_FAILED);
    ASSERT_EQ(sem_wait(semShm), 0);
    sem_post(semGrab);
    EXPECT_TRUE(waitUntil([&] { return !grab.codes().empty(); }, std::chrono::seconds(5)));
    const auto stopping = Clock::now();
    const bool stopped = grab.stop(std::chrono::milliseconds(GrabberHelper::kSemaphoreWaitMs + 1500));
    EXPECT_TRUE(stopped);
    EXPECT_LT(Clock::now() - stopping, std::chrono::milliseconds(GrabberHelper::kSemaphoreWaitMs + 1500));
    if (!stopped)
        grab.release(semShm);
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[GrabberHelper] Error: Semaphore for shm held for 2000 ms, grab skipped!"),
              lines.end());
    sem_close(semGrab);
    sem_close(semShm);
}

// -- the DRM draw, on Mesa's software driver ------------------------------------

// Backs each buffer's texture with plain GL storage in place of an EGL image of
// a DRM buffer, counts the imports, refuses the names it is told to, and reads
// each buffer's pixels back when the grab releases it.
class PlainImporter : public BufferImporter {
public:
    explicit PlainImporter(std::function<bool(uint32_t)> refuse = nullptr) : m_refuse(std::move(refuse)) {}

    bool attach(const GrabberHelper::BufferDescriptor& d, void*, void*, void** image) override
    {
        std::lock_guard<std::mutex> l(m_mutex);
        ++m_attaches;
        if (m_refuse && m_refuse(d.name))
            return false;
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, d.width, d.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        *image = nullptr;
        return true;
    }

    void detach(const GrabberHelper::BufferDescriptor& d, void*) override
    {
        std::vector<uint8_t> pixels(static_cast<size_t>(d.width) * d.height * 4);
        glBindFramebuffer(GL_FRAMEBUFFER, d.framebuffer);
        glReadPixels(0, 0, d.width, d.height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        std::lock_guard<std::mutex> l(m_mutex);
        ++m_detaches;
        m_pixels[d.name] = pixels;
    }

    int attaches()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_attaches;
    }
    int detaches()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_detaches;
    }
    std::vector<uint8_t> pixels(uint32_t name)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_pixels[name];
    }

private:
    std::function<bool(uint32_t)> m_refuse;
    std::mutex m_mutex;
    int m_attaches = 0;
    int m_detaches = 0;
    std::map<uint32_t, std::vector<uint8_t>> m_pixels;
};

// The grab thread in DRM mode with an importer, and the codes it sends.
class DrmGrab {
public:
    explicit DrmGrab(std::shared_ptr<BufferImporter> importer)
    {
        m_thread = std::thread([this, importer] {
            runGrabber("drm", [this](int code) {
                std::lock_guard<std::mutex> l(m_mutex);
                m_codes.push_back(code);
            }, importer);
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            {
                std::lock_guard<std::mutex> l(g_grabberMutex);
                if (g_grabberHelper)
                    break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the grabber was never published";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~DrmGrab() { stop(); }

    // As the display-control library asks: under the global mutex.
    int request(uint32_t name, int width, int height, int byteStride, int swap)
    {
        std::lock_guard<std::mutex> l(g_grabberMutex);
        return g_grabberHelper ? g_grabberHelper->updateImage(name, width, height, byteStride, 0, swap) : -2;
    }
    // The answer once the grab is not busy with an earlier request (the
    // draw's 50 ms wait may pass on a loaded machine; that answer is 0).
    int answer(uint32_t name, int width, int height, int byteStride, int swap)
    {
        int result = 0;
        for (int i = 0; i < 50 && result == 0; ++i)
            result = request(name, width, height, byteStride, swap);
        return result;
    }
    std::vector<int> codes()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_codes;
    }
    bool waitForCodes(size_t n, int seconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (codes().size() < n) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    void stop()
    {
        if (!m_thread.joinable())
            return;
        {
            std::lock_guard<std::mutex> l(g_grabberMutex);
            if (g_grabberHelper)
                g_grabberHelper->stopGrab();
        }
        m_thread.join();
    }

private:
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<int> m_codes;
};

// The upper half of the screen red, the lower half green, the pointer out of
// the way in the lower right corner.
void paintScreen()
{
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const Window root = DefaultRootWindow(display);
    const int width = DisplayWidth(display, DefaultScreen(display));
    const int height = DisplayHeight(display, DefaultScreen(display));
    GC gc = XCreateGC(display, root, 0, nullptr);
    XSetSubwindowMode(display, gc, IncludeInferiors);
    XSetForeground(display, gc, 0xff0000);
    XFillRectangle(display, root, gc, 0, 0, width, height / 2);
    XSetForeground(display, gc, 0x00ff00);
    XFillRectangle(display, root, gc, 0, height / 2, width, height - height / 2);
    XWarpPointer(display, None, root, 0, 0, 0, 0, width - 1, height - 1);
    XFreeGC(display, gc);
    XSync(display, False);
    XCloseDisplay(display);
}

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};
std::ostream& operator<<(std::ostream& out, const Rgb& c)
{
    return out << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

// Row 0 is the buffer's first line in memory: the top of what it shows.
Rgb pixelAt(const std::vector<uint8_t>& pixels, int width, int x, int y)
{
    const size_t at = (static_cast<size_t>(y) * width + x) * 4;
    if (at + 3 >= pixels.size())
        return {-1, -1, -1};
    return {pixels[at], pixels[at + 1], pixels[at + 2]};
}

const Rgb kBlack{0, 0, 0}, kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255};

// A 320 x 240 screen of depth 24, drawn into a portrait and a landscape
// buffer: scaled to fit with black bars, red and blue swapped or not as the
// request says, each buffer imported once and released when grabbing idles.
TEST(SmallScreen, DrmDrawFillsTheBufferWithBlackBars)
{
    paintScreen();
    auto importer = std::make_shared<PlainImporter>();
    DrmGrab grab(importer);
    EXPECT_EQ(grab.answer(1, 108, 192, 432, 1), 1);
    EXPECT_EQ(grab.answer(1, 108, 192, 432, 1), 1);
    EXPECT_EQ(grab.answer(2, 400, 100, 1600, 0), 1);
    EXPECT_EQ(importer->attaches(), 2) << "a buffer drawn twice is imported once";
    EXPECT_EQ(importer->detaches(), 0);

    // About 1.5 s after the last request the buffers are released.
    ASSERT_TRUE(grab.waitForCodes(2, 10));
    EXPECT_EQ(grab.codes(), (std::vector<int>{10, 11}));
    // The stop code goes out first; the buffers are released just after it.
    EXPECT_TRUE(waitUntil([&] { return importer->detaches() == 2; }, std::chrono::seconds(2)))
        << importer->detaches() << " buffers released";

    const std::vector<uint8_t> portrait = importer->pixels(1);
    const GrabViewport p = fitViewport(320, 240, 108, 192);
    ASSERT_EQ(p.x, 0);
    ASSERT_GT(p.y, 20);
    EXPECT_EQ(pixelAt(portrait, 108, 54, p.y - 10), kBlack) << "above";
    EXPECT_EQ(pixelAt(portrait, 108, 54, p.y + p.height / 4), kRed) << "upper half";
    EXPECT_EQ(pixelAt(portrait, 108, 54, p.y + 3 * p.height / 4), kGreen) << "lower half";
    EXPECT_EQ(pixelAt(portrait, 108, 54, p.y + p.height + 10), kBlack) << "below";

    const std::vector<uint8_t> landscape = importer->pixels(2);
    const GrabViewport l = fitViewport(320, 240, 400, 100);
    ASSERT_EQ(l.y, 0);
    ASSERT_GT(l.x, 20);
    EXPECT_EQ(pixelAt(landscape, 400, l.x - 10, 25), kBlack) << "left";
    EXPECT_EQ(pixelAt(landscape, 400, l.x + l.width / 2, 25), kBlue) << "red, not swapped";
    EXPECT_EQ(pixelAt(landscape, 400, l.x + l.width / 2, 75), kGreen);
    EXPECT_EQ(pixelAt(landscape, 400, l.x + l.width + 10, 75), kBlack) << "right";
}

// The buffers drawn into are the container's to name: the grab keeps at most
// 32 imported at once, releasing the oldest for a new one, and one released
// that way is imported again when it comes back.
TEST(SmallScreen, AtMost32BuffersAreKeptImported)
{
    auto importer = std::make_shared<PlainImporter>();
    DrmGrab grab(importer);
    SyslogCapture log(LOG_ERR);
    for (uint32_t name = 1; name <= 40; ++name)
        ASSERT_EQ(grab.answer(name, 16, 16, 64, 1), 1) << name;
    EXPECT_EQ(importer->attaches(), 40);
    EXPECT_EQ(importer->detaches(), 8);
    EXPECT_EQ(grab.answer(40, 16, 16, 64, 1), 1);
    EXPECT_EQ(grab.answer(1, 16, 16, 64, 1), 1);
    EXPECT_EQ(importer->attaches(), 41) << "the oldest was released, the newest kept";
    grab.stop();
    // A draw that outlasted its 50 ms wait on a loaded machine says so too;
    // the first of the other lines is the release.
    std::vector<std::string> lines = log.lines();
    lines.erase(std::remove(lines.begin(), lines.end(), "[GrabberHelper] Wait for updating image time out!"),
                lines.end());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "[GrabberHelper] More than 32 buffers drawn into; the oldest is released.");
}

// Requests race the grab thread's rounds: each answer is that of its own
// buffer's draw (odd names cannot be imported), never of the draw before.
TEST(SmallScreen, ARequestRacingTheCounterGetsItsOwnDraw)
{
    auto importer = std::make_shared<PlainImporter>([](uint32_t name) { return name % 2 == 1; });
    DrmGrab grab(importer);
    std::mt19937 pause(7);
    int answered = 0;
    for (uint32_t name = 2; name < 152; ++name) {
        const int result = grab.request(name, 16, 16, 64, 1);
        if (result != 0) {
            ++answered;
            EXPECT_EQ(result, name % 2 == 1 ? -1 : 1) << "buffer " << name;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pause() % 15));
    }
    EXPECT_GT(answered, 0);
}

// -- losing the X server -------------------------------------------------------

// An X server of the case's own, which it can end and start again on the same
// display.
class OwnXServer {
public:
    ~OwnXServer() { stop(); }

    // Starts the server (on the display it had, when it ran before) and
    // points DISPLAY at it.
    bool start()
    {
        int ready[2];
        if (pipe(ready) != 0)
            return false;
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            const std::string fd = std::to_string(ready[1]);
            std::vector<std::string> args = {"Xvfb"};
            if (m_display.empty())
                args.insert(args.end(), {"-displayfd", fd});
            else
                args.push_back(m_display);
            args.insert(args.end(), {"-nolisten", "tcp", "-nolisten", "local", "-noreset", "-screen", "0",
                                     "320x240x24"});
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, 2);
            execvp("Xvfb", argv.data());
            _exit(127);
        }
        close(ready[1]);
        if (m_display.empty()) {
            std::string number;
            char c;
            while (read(ready[0], &c, 1) == 1 && c != '\n')
                number += c;
            m_display = ":" + number;
        }
        close(ready[0]);
        setenv("DISPLAY", m_display.c_str(), 1);
        // Up once a client gets in.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (Display* d = XOpenDisplay(nullptr)) {
                XCloseDisplay(d);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    void stop()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

// A capture after the X server ended fails, and says why once; Xlib's
// default would end the process.
TEST(LostServer, CaptureAfterTheServerEndedFailsAndSaysWhyOnce)
{
    OwnXServer server;
    ASSERT_TRUE(server.start());
    std::vector<std::string> lines;
    {
        SyslogCapture log(LOG_ERR);
        X11Grabber grabber(0, 0, 0, 0, true);
        ASSERT_TRUE(grabber.capture());
        server.stop();
        EXPECT_FALSE(grabber.capture());
        EXPECT_FALSE(grabber.capture());
        EXPECT_FALSE(grabber.screenChanged());
        EXPECT_EQ(grabber.imageData(), nullptr);
        lines = log.lines();
    }
    EXPECT_EQ(lines, std::vector<std::string>{"[X11Grabber] Error: Lost the connection to the X display!"});
}

// Losing the X server ends the grab's use of that connection, not the
// process: requests are answered with their error code, one line says why,
// and once the server is back a new connection serves again.
TEST(LostServer, GrabbingFailsUntilTheServerIsBack)
{
    OwnXServer server;
    ASSERT_TRUE(server.start());
    auto importer = std::make_shared<PlainImporter>();
    std::vector<std::string> lines;
    {
        SyslogCapture log(LOG_ERR);
        DrmGrab grab(importer);
        EXPECT_EQ(grab.answer(1, 32, 32, 128, 1), 1);

        server.stop();
        EXPECT_EQ(grab.answer(1, 32, 32, 128, 1), -1);
        EXPECT_EQ(grab.answer(1, 32, 32, 128, 1), -1);

        ASSERT_TRUE(server.start());
        int result = -1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (result != 1 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            result = grab.request(1, 32, 32, 128, 1);
        }
        EXPECT_EQ(result, 1) << "no new connection once the server was back";
        grab.stop();
        lines = log.lines();
    }
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[X11Grabber] Error: Lost the connection to the X display!"), 1);
}

} // namespace
