/*
 * Runs the screen grab on its own thread and answers the container's requests to draw the screen
 * into its buffers. runGrabber builds a GrabberHelper around a capturer, publishes it in
 * g_grabberHelper and runs the loop of the mode the display type chose, until stopGrab. In DRM
 * mode, updateImage and updateBuffer first turn their values into a validated descriptor. request
 * then leaves that descriptor for the loop under the request mutex and waits up to 50 ms for the
 * draw made under its ticket.
 */
#include "GrabberHelper.h"

#include "EglBufferImporter.h"
#include "GuardedCall.h"
#include "SysLog.h"
#include "X11Grabber.h"

#include <errno.h>
#include <time.h>

#include <chrono>

namespace vexa::appstream {

std::mutex g_grabberMutex;
// Set only while runGrabber's helper lives. It is cleared and the helper deleted under
// g_grabberMutex, so a reader holding that mutex never reaches a deleted helper.
GrabberHelper* g_grabberHelper = nullptr;

namespace {

constexpr int kMaxSide = 19999;

} // namespace

bool GrabberHelper::makeDescriptor(uint32_t name, int width, int height, int byteStride, int swap,
                                   BufferDescriptor* out)
{
    BufferDescriptor d;
    d.name = name;
    d.width = width;
    d.height = height;
    // The pixel stride below is byteStride / 4 when a line's bytes hold the width, else the width
    // itself: width 1080 with byteStride 4352 gives 1088, and with byteStride 3000 it gives 1080.
    d.byteStride = byteStride;
    // Widen before multiplying: the values come from the container.
    d.pixelStride = static_cast<int64_t>(byteStride) < 4 * static_cast<int64_t>(width)
                        ? width : byteStride / 4;
    d.swap = swap;
    // The range test also covers the derived pixel stride, and swap must be 1 or 2; *out is
    // written only when every value passes, so on false the caller's descriptor is unchanged.
    auto inRange = [](int v) { return v >= 1 && v <= kMaxSide; };
    // A stride of 0 or less names no lines; as a dma-buf's pitch it would
    // send the import over memory that is not the buffer's.
    if (name == 0 || !inRange(width) || !inRange(height) || !inRange(d.pixelStride) || byteStride <= 0
        || (swap != 1 && swap != 2))
        return false;
    *out = d;
    return true;
}

bool GrabberHelper::fitsBuffer(const BufferDescriptor& d, int64_t bufferSize, bool byByteStride)
{
    if (bufferSize <= 0 || d.width < 1 || d.height < 1)
        return false;
    // Example by byte stride: width 1080, height 1920, byteStride 4352 gives a pitch of 4352,
    // which is at least the line of 4320, so the buffer needs 4352 x 1920 = 8355840 bytes.
    const int64_t line = 4 * static_cast<int64_t>(d.width);
    const int64_t pitch = byByteStride ? static_cast<int64_t>(d.byteStride) : 4 * static_cast<int64_t>(d.pixelStride);
    return pitch >= line && pitch * d.height <= bufferSize;
}

GrabberHelper::GrabberHelper(X11Grabber* grabber, const std::string& displayType,
                             std::function<void(int)> controlApp,
                             std::shared_ptr<BufferImporter> importer)
    : m_grabber(grabber), m_controlApp(std::move(controlApp)), m_importer(std::move(importer))
{
    // The default importer is made before the grabber check, so m_importer is never null after
    // construction.
    if (!m_importer)
        m_importer = std::make_shared<EglBufferImporter>();
    // Without a capturer the mode stays ModeNone: runGrabLoop returns at once and runGrabber
    // deletes the helper.
    if (!grabber) {
        vexa::SysLog::log(LOG_ERR, "[GrabberHelper] Invalid grabber!");
        return;
    }
    vexa::SysLog::log(LOG_DEBUG, "[GrabberHelper] Display type: %s", displayType.c_str());
    if (displayType == "emugl") {
        m_mode = ModeShm;
        initShm();
    } else if (displayType == "drm") {
        m_mode = ModeDrm;
        // A failed EGL set-up still leaves the mode DRM, so the destructor's releaseGl tears down
        // whatever part of EGL was made.
        if (!initEgl()) {
            vexa::SysLog::log(LOG_ERR, "[GrabberHelper] Error: Init egl failed!");
        } else {
            initGl();
        }
    } else {
        vexa::SysLog::log(LOG_ERR, "[GrabberHelper] Unknow display type! Will not grab screen.");
    }
}

GrabberHelper::~GrabberHelper()
{
    if (m_mode == ModeDrm)
        releaseGl();
    else if (m_mode == ModeShm)
        releaseShm();
    if (m_grabber)
        releaseGrabberInstance();
}

// m_lastCode lets the loops send a code only when it changes; 10 is logged as start and any other
// code as stop.
void GrabberHelper::sendCode(int code)
{
    vexa::SysLog::log(LOG_DEBUG, code == 10 ? "[GrabberHelper] Send start grab cmd to android."
                                 : "[GrabberHelper] Send stop grab cmd to android.");
    if (m_controlApp)
        m_controlApp(code);
    m_lastCode = code;
}

void GrabberHelper::runGrabLoop()
{
    if (m_mode == ModeDrm)
        runDrmLoop();
    else if (m_mode == ModeShm)
        runShmLoop();
}

// Returns whether a usable capturer exists. A lost connection turns on reconnecting;
// m_nextReconnect starts at the clock's epoch, so the first try is immediate, and a try at time t
// blocks the next one until t + 1 s.
bool GrabberHelper::ensureGrabber()
{
    if (m_grabber && m_grabber->lost())
        m_reconnecting = true;
    if (!m_reconnecting)
        return m_grabber != nullptr;
    const auto now = std::chrono::steady_clock::now();
    if (now < m_nextReconnect)
        return false;
    m_nextReconnect = now + std::chrono::seconds(1);
    releaseGrabberInstance();
    m_grabber = grabberInstance(0, 0, 0, 0, true);
    m_reconnecting = !m_grabber || !m_grabber->initialised();
    return !m_reconnecting;
}

// A signal makes nanosleep return EINTR with the remaining time stored in left, and the loop
// sleeps that rest, so a round always lasts the full 10 ms.
void GrabberHelper::sleepOneRound()
{
    timespec left{0, 10 * 1000 * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// The unnamed argument is unused. A non-zero swap becomes 1 (red and blue exchanged in the draw)
// and zero becomes 2.
int GrabberHelper::updateImage(uint32_t name, int width, int height, int byteStride, int,
                               int swap)
{
    if (m_mode != ModeDrm)
        return -1;
    BufferDescriptor d;
    if (!makeDescriptor(name, width, height, byteStride, swap ? 1 : 2, &d))
        return -1;
    return request(d);
}

int GrabberHelper::updateBuffer(uint32_t id, uint32_t name, int width, int height, int byteStride,
                                int swap)
{
    if (m_mode != ModeDrm)
        return -1;
    {
        std::lock_guard<std::mutex> state(m_stateMutex);
        if (!m_registered.count(id))
            return -1;
    }
    // A registered id with all other values zero is answered 1, and nothing is drawn.
    if (name == 0 && width == 0 && height == 0 && byteStride == 0 && swap == 0)
        return 1;
    BufferDescriptor d;
    if (!makeDescriptor(name, width, height, byteStride, swap, &d))
        return -1;
    return request(d);
}

// An id already registered is accepted even at the bound, since inserting it again changes
// nothing.
void GrabberHelper::registerBuffer(uint32_t id)
{
    std::lock_guard<std::mutex> state(m_stateMutex);
    if (m_registered.size() >= kMaxRegisteredBuffers && !m_registered.count(id)) {
        m_dropped.log(LOG_ERR, "registered buffers",
                      "[GrabberHelper] More than %zu registered buffers; buffer %u is not registered.",
                      kMaxRegisteredBuffers, id);
        return;
    }
    m_registered.insert(id);
}

// In DRM mode the counter is raised together with m_exit so the loop's wait passes and the loop
// breaks. Waiting requests wake on m_done and return 0, because no draw carries their ticket.
void GrabberHelper::stopGrab()
{
    if (m_mode == ModeShm) {
        if (m_semGrab != SEM_FAILED) {
            m_exit = true;
            sem_post(m_semGrab);
        }
    } else if (m_mode == ModeDrm) {
        std::lock_guard<std::mutex> lock(m_requestMutex);
        m_counter = kFreshRequest;
        m_exit = true;
        m_requestCond.notify_all();
        m_done.notify_all();
    }
}

// Each request overwrites m_pending. A draw answers every ticket up to the one the loop took, so
// an earlier request whose descriptor was replaced is answered by the draw into the later buffer.
// Returns 0 on timeout or stop, else 1 or -1 by the draw's outcome.
int GrabberHelper::request(const BufferDescriptor& descriptor)
{
    std::unique_lock<std::mutex> lock(m_requestMutex);
    const uint64_t ticket = ++m_requested;
    m_pending = descriptor;
    m_counter = kFreshRequest;
    m_requestCond.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    if (!m_done.wait_until(lock, deadline, [this, ticket] { return m_drawn >= ticket || m_exit; })
        || m_drawn < ticket) {
        vexa::SysLog::log(LOG_ERR, "[GrabberHelper] Wait for updating image time out!");
        return 0;
    }
    // A draw that failed put nothing into the buffer; saying 1 would make the
    // container show whatever the buffer held before.
    return m_drawnOk ? 1 : -1;
}

void runGrabber(const std::string& displayType, std::function<void(int)> controlApp,
                std::shared_ptr<BufferImporter> importer)
{
    // A failure anywhere in the grab ends grabbing, not the bridge.
    GrabberHelper* helper = nullptr;
    // The loop runs inside the guard, so a failure in construction or grabbing still reaches the
    // clean-up below; helper stays null if construction failed.
    guardedCall("GrabberHelper: grab thread", [&] {
        X11Grabber* grabber = grabberInstance(0, 0, 0, 0, true);
        helper = new GrabberHelper(grabber, displayType, std::move(controlApp), std::move(importer));
        {
            std::lock_guard<std::mutex> lock(g_grabberMutex);
            g_grabberHelper = helper;
        }
        helper->runGrabLoop();
    });
    std::lock_guard<std::mutex> lock(g_grabberMutex);
    g_grabberHelper = nullptr;
    delete helper;
}

} // namespace vexa::appstream
