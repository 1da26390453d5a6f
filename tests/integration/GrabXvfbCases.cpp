// Screen grab cases that need a real X server; test_grab.py runs them inside
// a private world against Xvfb servers laid out for each group.
#include "GrabberHelper.h"
#include "X11Grabber.h"

#include "SyslogCapture.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>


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
    const int key = g->segmentKey();
    releaseGrabberInstance();
    X11Grabber* again = grabberInstance(0, 0, 0, 0, true);
    EXPECT_EQ(again->segmentKey(), key + 1);
    // The image segment never outlives its capturer.
    ASSERT_TRUE(again->capture());
    releaseGrabberInstance();
    EXPECT_EQ(shmget(key + 1, 0, 0), -1);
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
    const GrabShmRecord r = decodeGrabShmRecord(static_cast<const uint8_t*>(record));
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

} // namespace
