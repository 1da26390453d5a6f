#pragma once

#include "LogThrottle.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <semaphore.h>

namespace vexa::appstream {

class X11Grabber;
class BufferImporter;

// Where the screen goes inside a buffer: scaled to fit, aspect kept, centred.
struct GrabViewport {
    int x, y, width, height;
};
GrabViewport fitViewport(int textureWidth, int textureHeight, int bufferWidth, int bufferHeight);

class GrabberHelper {
public:
    enum Mode { ModeNone = 0, ModeShm = 1, ModeDrm = 2 };
    static constexpr int kFreshRequest = 150;
    static constexpr int kRecordKey = 0x68788898;
    // The longest the grab waits for either semaphore.
    static constexpr int kSemaphoreWaitMs = 2000;
    // Buffer ids registered until grabbing goes idle. The container
    // registers a few buffers per display it grabs into; ids past the bound
    // are not registered (and said so in the log).
    static constexpr size_t kMaxRegisteredBuffers = 256;
    // Buffers kept imported until grabbing goes idle: a few per display the
    // container grabs into. Past the bound the oldest is released.
    static constexpr size_t kMaxCachedBuffers = 32;

    struct BufferDescriptor {
        uint32_t name = 0;
        int32_t width = 0;
        int32_t height = 0;
        int32_t pixelStride = 0;
        int32_t byteStride = 0;
        int32_t swap = 0;
        uint32_t texture = 0;
        void* image = nullptr;
        uint32_t framebuffer = 0;
    };
    // Builds the descriptor of a request; false for values no buffer can have
    // (a byte stride of 0 or less among them).
    static bool makeDescriptor(uint32_t name, int width, int height, int byteStride, int swap,
                               BufferDescriptor* out);
    // Whether a buffer of bufferSize bytes holds the image the descriptor
    // names: height lines of a pitch of its byte stride (a dma-buf, whose
    // lines must hold the width) or of 4 x its pixel stride (a GEM name).
    static bool fitsBuffer(const BufferDescriptor& d, int64_t bufferSize, bool byByteStride);

    class Shader;

    // controlApp carries the start (10) and stop (11) codes to the container.
    // importer gives a buffer's texture its pixels in DRM mode; null: the
    // EGL import of the host's DRM buffers.
    GrabberHelper(X11Grabber* grabber, const std::string& displayType,
                  std::function<void(int)> controlApp,
                  std::shared_ptr<BufferImporter> importer = nullptr);
    virtual ~GrabberHelper();
    GrabberHelper(const GrabberHelper&) = delete;
    GrabberHelper& operator=(const GrabberHelper&) = delete;

    void runGrabLoop();

    int updateImage(uint32_t name, int width, int height, int byteStride, int ignored, int swap);
    int updateBuffer(uint32_t id, uint32_t name, int width, int height, int byteStride, int swap);
    void registerBuffer(uint32_t id);
    void stopGrab();

private:
    // Shared-memory mode (GrabberHelperShm.cpp).
    void initShm();
    void releaseShm();
    void runShmLoop();
    void grabIntoRecord();
    // DRM mode (GrabberHelperDrm.cpp).
    void runDrmLoop();
    void releaseGl();
    // The pause between two rounds of either loop.
    static void sleepOneRound();

    void sendCode(int code);
    int request(const BufferDescriptor& descriptor);
    bool ensureGrabber();

    bool initEgl();
    void initGl();
    bool createTexture();
    bool refreshTexture();
    bool drawInto(const BufferDescriptor& target);
    bool importBuffer(BufferDescriptor* descriptor);
    void releaseBuffer(BufferDescriptor& d);
    void releaseBuffers();

    X11Grabber* m_grabber;
    // After the X connection was lost, a new capturer is tried at most once
    // a second until one connects; only the grab thread uses these.
    bool m_reconnecting = false;
    std::chrono::steady_clock::time_point m_nextReconnect;
    int m_mode = ModeNone;
    std::function<void(int)> m_controlApp;
    int m_lastCode = 11;
    std::atomic<bool> m_exit{false};
    std::atomic<int32_t> m_counter{0};

    int m_recordId = -1;
    void* m_record = reinterpret_cast<void*>(-1);
    sem_t* m_semShm = SEM_FAILED;
    sem_t* m_semGrab = SEM_FAILED;

    void* m_eglDisplay = nullptr;
    void* m_eglContext = nullptr;
    std::shared_ptr<Shader> m_shader;
    uint32_t m_vbo = 0;
    uint32_t m_ibo = 0;
    uint32_t m_texture = 0;
    uint32_t m_texFormat = 0;
    uint32_t m_texType = 0;
    int m_texWidth = 0;
    int m_texHeight = 0;
    bool m_texReady = false;
    std::shared_ptr<BufferImporter> m_importer;
    // The cache and the registered ids.
    std::mutex m_stateMutex;
    std::vector<BufferDescriptor> m_cache;
    std::set<uint32_t> m_registered;
    vexa::LogThrottle m_dropped;
    // The request bookkeeping, all under the request mutex: each request
    // takes a ticket and leaves its buffer; the loop takes both with the
    // counter and reports the draw under that ticket, so a request never
    // reads the result of a draw made before it asked.
    std::mutex m_requestMutex;
    std::condition_variable m_requestCond;
    std::condition_variable m_done;
    BufferDescriptor m_pending;
    uint64_t m_requested = 0;
    uint64_t m_drawn = 0;
    bool m_drawnOk = false;
};

// Gives a DRM buffer's texture the buffer's own pixels: the import step of
// the DRM mode. The grab's own importer binds an EGL image made from the
// buffer's GEM name, or from a dma-buf of it, after checking that the buffer
// is as large as its sizes and stride say; a test's importer backs the
// texture with plain storage, so the draw runs on any GL driver.
class BufferImporter {
public:
    virtual ~BufferImporter() = default;
    // On the grab thread, with the grab's context current and the buffer's
    // new texture bound to GL_TEXTURE_2D. *image is handed back to detach.
    // False (the reason logged) when the buffer cannot be imported.
    virtual bool attach(const GrabberHelper::BufferDescriptor& buffer, void* eglDisplay, void* eglContext,
                        void** image) = 0;
    // Before the buffer's texture and framebuffer are deleted (both are
    // still there): releases what attach made.
    virtual void detach(const GrabberHelper::BufferDescriptor& buffer, void* eglDisplay) = 0;
};

// The screen grabber's global mutex and the grabber it guards (null when none).
extern std::mutex g_grabberMutex;
extern GrabberHelper* g_grabberHelper;

// Thread body of the grab: makes the grabber, publishes it, runs it until
// stopGrab, deletes it. controlApp carries codes 10 and 11 to the container.
void runGrabber(const std::string& displayType, std::function<void(int)> controlApp,
                std::shared_ptr<BufferImporter> importer = nullptr);

} // namespace vexa::appstream
