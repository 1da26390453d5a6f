#include "GrabberHelper.h"

#include "AppstreamLogTexts.h"
#include "DrmDevice.h"
#include "GuardedCall.h"
#include "SysLog.h"
#include "UniqueFd.h"
#include "X11Grabber.h"

#include "wire/GrabShmRecord.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>
#include <drm_fourcc.h>

namespace vexa::appstream {

using vexa::wire::GrabShmRecord;
using vexa::wire::encodeGrabShmRecord;

std::mutex g_grabberMutex;
GrabberHelper* g_grabberHelper = nullptr;

namespace {

constexpr int kMaxSide = 19999;

const char kVertexShader[] =
    "attribute vec3 position;\n"
    "attribute vec2 inCoord;\n"
    "varying vec2 outCoord;\n"
    "void main(void) {\n"
    "    gl_Position = vec4(position, 1.0);\n"
    "    outCoord = inCoord;\n"
    "}\n";

const char kFragmentShader[] =
    "precision mediump float;\n"
    "varying lowp vec2 outCoord;\n"
    "uniform sampler2D texture;\n"
    "uniform bool switch_rb;\n"
    "void main(void) {\n"
    "    vec4 color = texture2D(texture, outCoord);\n"
    "    if (switch_rb) {\n"
    "       gl_FragColor = vec4(color.bgr, color.a);\n"
    "    } else {\n"
    "       gl_FragColor = color;\n"
    "    }\n"
    "}\n";

const GLfloat kVertices[] = {
    1, 1, 0, 1, 1,
    1, -1, 0, 1, 0,
    -1, -1, 0, 0, 0,
    -1, 1, 0, 0, 1,
};
const GLuint kIndices[] = {0, 1, 3, 1, 2, 3};

PFNGLEGLIMAGETARGETTEXTURE2DOESPROC g_imageTargetTexture = nullptr;
PFNEGLCREATEIMAGEKHRPROC g_createImage = nullptr;
PFNEGLDESTROYIMAGEKHRPROC g_destroyImage = nullptr;

bool loadExtensions()
{
    static std::once_flag once;
    std::call_once(once, [] {
        g_imageTargetTexture = reinterpret_cast<PFNGLEGLIMAGETARGETTEXTURE2DOESPROC>(
            eglGetProcAddress("glEGLImageTargetTexture2DOES"));
        if (!g_imageTargetTexture)
            vexa::SysLog::log(LOG_ERR, "[GrabberHelper] Failed to get glEGLImageTargetTexture2DOES_func.");
        g_createImage =
            reinterpret_cast<PFNEGLCREATEIMAGEKHRPROC>(eglGetProcAddress("eglCreateImageKHR"));
        if (!g_createImage)
            vexa::SysLog::log(LOG_ERR, "[GrabberHelper] Failed to get eglCreateImageKHR_func.");
        g_destroyImage =
            reinterpret_cast<PFNEGLDESTROYIMAGEKHRPROC>(eglGetProcAddress("eglDestroyImageKHR"));
        if (!g_destroyImage)
            vexa::SysLog::log(LOG_ERR, "[GrabberHelper] Failed to get eglDestroyImageKHR_func.");
    });
    if (!g_imageTargetTexture || !g_createImage || !g_destroyImage) {
        vexa::SysLog::log(LOG_ERR, "[GrabberHelper] Can't load egl extension functions!");
        return false;
    }
    return true;
}

bool displayIsSoftware(void* display);

bool hasEglExtension(void* display, const char* name)
{
    if (!display || displayIsSoftware(display))
        return false;
    const char* list = eglQueryString(display, EGL_EXTENSIONS);
    if (!list)
        return false;
    const size_t length = std::strlen(name);
    for (const char* p = std::strstr(list, name); p; p = std::strstr(p + 1, name)) {
        if ((p == list || p[-1] == ' ') && (p[length] == ' ' || p[length] == '\0'))
            return true;
    }
    return false;
}

// Mesa's software rasteriser names the buffer-import extensions but has no
// DRM device behind them and crashes when asked to import; such a display
// cannot hold a GEM name or a dma-buf of the host's device anyway.
bool displayIsSoftware(void* display)
{
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (!display || !client || !std::strstr(client, "EGL_EXT_device_query"))
        return false;
    auto queryDisplay = reinterpret_cast<PFNEGLQUERYDISPLAYATTRIBEXTPROC>(
        eglGetProcAddress("eglQueryDisplayAttribEXT"));
    auto queryDevice = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(
        eglGetProcAddress("eglQueryDeviceStringEXT"));
    EGLAttrib device = 0;
    if (!queryDisplay || !queryDevice || !queryDisplay(display, EGL_DEVICE_EXT, &device) || !device)
        return false;
    const char* extensions = queryDevice(reinterpret_cast<EGLDeviceEXT>(device), EGL_EXTENSIONS);
    return extensions && std::strstr(extensions, "EGL_MESA_device_software");
}

bool textureFormat(int code, GLenum* format, GLenum* type)
{
    switch (code) {
    case 2: case 3: *format = GL_RGB; *type = GL_UNSIGNED_SHORT_5_6_5; return true;
    case 4: case 5: *format = GL_RGB; *type = GL_UNSIGNED_BYTE; return true;
    case 6: case 7: case 8: case 9: *format = GL_RGBA; *type = GL_UNSIGNED_BYTE; return true;
    default:
        vexa::SysLog::log(LOG_ERR, "[GrabberHelper] Error: Unsupported image pixel format!");
        return false;
    }
}

int64_t fdSize(int fd)
{
    const off_t end = lseek(fd, 0, SEEK_END);
    return end < 0 ? -1 : static_cast<int64_t>(end);
}

// The host's DRM buffers, named by the container: an EGL image from the GEM
// name, or else from a dma-buf of it, each only when the buffer is as large
// as the sizes and stride the container gave.
class EglBufferImporter : public BufferImporter {
public:
    bool attach(const GrabberHelper::BufferDescriptor& d, void* display, void* context, void** out) override
    {
        if (!loadExtensions())
            return false;
        const EGLint drmAttribs[] = {
            EGL_WIDTH, d.width, EGL_HEIGHT, d.height,
            EGL_DRM_BUFFER_FORMAT_MESA, EGL_DRM_BUFFER_FORMAT_ARGB32_MESA,
            EGL_DRM_BUFFER_STRIDE_MESA, d.pixelStride, EGL_NONE,
        };
        // Mesa's software drivers do not offer these targets and crash when
        // asked for them anyway: ask only a display that names the extension.
        EGLImageKHR image = EGL_NO_IMAGE_KHR;
        if (hasEglExtension(display, "EGL_MESA_drm_image")) {
            const int64_t size = bufferNameSize(d.name);
            if (GrabberHelper::fitsBuffer(d, size, false))
                image = g_createImage(display, context, EGL_DRM_BUFFER_MESA,
                                      reinterpret_cast<EGLClientBuffer>(uintptr_t(d.name)), drmAttribs);
            else
                refuse(d, size);
        }
        if (image == EGL_NO_IMAGE_KHR) {
            vexa::SysLog::log(LOG_ERR, "[GrabberHelper] Failed to create EGL image from DRM BO! Try to use DMA "
                            "buffer.");
            vexa::UniqueFd buffer(bufferNameToFd(d.name));
            const int fd = buffer.get();
            const EGLint dmaAttribs[] = {
                EGL_WIDTH, d.width, EGL_HEIGHT, d.height,
                EGL_LINUX_DRM_FOURCC_EXT, DRM_FORMAT_XRGB8888,
                EGL_DMA_BUF_PLANE0_FD_EXT, fd,
                EGL_DMA_BUF_PLANE0_OFFSET_EXT, 0,
                EGL_DMA_BUF_PLANE0_PITCH_EXT, d.byteStride, EGL_NONE,
            };
            if (fd >= 0 && hasEglExtension(display, "EGL_EXT_image_dma_buf_import")) {
                const int64_t size = fdSize(fd);
                if (GrabberHelper::fitsBuffer(d, size, true))
                    image = g_createImage(display, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, dmaAttribs);
                else
                    refuse(d, size);
            }
            buffer.reset();
            if (image == EGL_NO_IMAGE_KHR) {
                vexa::SysLog::log(LOG_CRIT, "[GrabberHelper] Failed to create EGL image from DMA buffer!");
                return false;
            }
        }
        g_imageTargetTexture(GL_TEXTURE_2D, image);
        *out = image;
        return true;
    }

    void detach(const GrabberHelper::BufferDescriptor& d, void* display) override
    {
        if (g_destroyImage && d.image)
            g_destroyImage(display, d.image);
    }

private:
    static void refuse(const GrabberHelper::BufferDescriptor& d, int64_t size)
    {
        vexa::SysLog::log(LOG_ERR, "[GrabberHelper] Buffer %u of %lld bytes cannot hold %d x %d with stride %d!", d.name,
                          static_cast<long long>(size), d.width, d.height, d.byteStride);
    }
};

void sleep10ms()
{
    timespec left{0, 10 * 1000 * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Takes sem within GrabberHelper::kSemaphoreWaitMs; false when it stayed
// taken that long. A renderer that holds on to a semaphore for ever must not
// hold the grab thread, and with it the bridge's shutdown, for ever too.
bool semWaitWithin(sem_t* sem)
{
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += GrabberHelper::kSemaphoreWaitMs / 1000;
    deadline.tv_nsec += (GrabberHelper::kSemaphoreWaitMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
        if (sem_clockwait(sem, CLOCK_MONOTONIC, &deadline) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// The record segment under its fixed key (the renderer finds it by that
// key): made afresh, or one left by an earlier run of ours. One that another
// uid made or owns, or that others may write, could be read or rewritten by
// them, sending the renderer anywhere: it is refused. -1 when there is none
// to use (logged).
int openRecordSegment()
{
    const int key = GrabberHelper::kRecordKey;
    int id = shmget(key, GrabShmRecord::kSize, IPC_CREAT | IPC_EXCL | 0600);
    if (id >= 0)
        return id;
    if (errno == EEXIST)
        id = shmget(key, GrabShmRecord::kSize, 0);
    if (id < 0) {
        vexa::SysLog::log(LOG_ERR, "[GrabberHelper] Error: Can't create share memory (%X)!", key);
        return -1;
    }
    shmid_ds info{};
    if (shmctl(id, IPC_STAT, &info) != 0) {
        vexa::SysLog::log(LOG_ERR, "[GrabberHelper] Error: Can't create share memory (%X)!", key);
        return -1;
    }
    const uid_t self = geteuid();
    if (info.shm_perm.uid != self || info.shm_perm.cuid != self || (info.shm_perm.mode & 022) != 0) {
        vexa::SysLog::log(LOG_ERR,
                          "[GrabberHelper] Error: Share memory (%X) of uid %u with mode %03o is not ours alone! "
                          "Will not grab screen.",
                          key, static_cast<unsigned>(info.shm_perm.cuid == self ? info.shm_perm.uid : info.shm_perm.cuid),
                          static_cast<unsigned>(info.shm_perm.mode & 0777));
        return -1;
    }
    return id;
}

// A named semaphore made afresh: one left behind by a worker that was killed
// while it held it would stay at 0 and hold the grab and the renderer for
// ever. A name we cannot remove belongs to someone else: refused.
sem_t* freshSemaphore(const char* name, unsigned value)
{
    sem_unlink(name);
    sem_t* sem = sem_open(name, O_CREAT | O_EXCL | O_RDWR, 0600, value);
    if (sem == SEM_FAILED && errno == EEXIST)
        vexa::SysLog::log(LOG_ERR, "[GrabberHelper] Error: Semaphore %s is not ours! Will not grab screen.", name);
    return sem;
}

} // namespace

GrabViewport fitViewport(int textureWidth, int textureHeight, int width, int height)
{
    if (textureWidth <= 0 || textureHeight <= 0)
        return {0, 0, width, height};
    const float r = static_cast<float>(textureWidth) / static_cast<float>(textureHeight);
    if (r >= static_cast<float>(width) / static_cast<float>(height)) {
        const int h = static_cast<int>(static_cast<float>(width) / r);
        return {0, (height - h) / 2, width, h};
    }
    const int w = static_cast<int>(r * static_cast<float>(height));
    return {(width - w) / 2, 0, w, height};
}

class GrabberHelper::Shader {
public:
    Shader()
    {
        const GLuint vertex = compile(GL_VERTEX_SHADER, kVertexShader, "VERTEX");
        const GLuint fragment = compile(GL_FRAGMENT_SHADER, kFragmentShader, "FRAGMENT");
        m_program = glCreateProgram();
        glAttachShader(m_program, vertex);
        glAttachShader(m_program, fragment);
        glLinkProgram(m_program);
        GLint ok = GL_FALSE;
        glGetProgramiv(m_program, GL_LINK_STATUS, &ok);
        if (!ok) {
            char log[1024] = {};
            glGetProgramInfoLog(m_program, sizeof log, nullptr, log);
            vexa::SysLog::log(LOG_ERR, "[Shader] ERROR: PROGRAM_LINKING_ERROR, type: %s,infoLog: %s",
                              "PROGRAM", log);
        }
        glDeleteShader(vertex);
        glDeleteShader(fragment);
    }
    ~Shader() { glDeleteProgram(m_program); }
    Shader(const Shader&) = delete;
    Shader& operator=(const Shader&) = delete;
    GLuint program() const { return m_program; }

private:
    static GLuint compile(GLenum kind, const char* source, const char* typeName)
    {
        const GLuint shader = glCreateShader(kind);
        glShaderSource(shader, 1, &source, nullptr);
        glCompileShader(shader);
        GLint ok = GL_FALSE;
        glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
        if (!ok) {
            char log[1024] = {};
            glGetShaderInfoLog(shader, sizeof log, nullptr, log);
            vexa::SysLog::log(LOG_ERR, "[Shader] ERROR: SHADER_COMPILATION_ERROR, type: %s,infoLog: %s",
                              typeName, log);
        }
        return shader;
    }
    GLuint m_program = 0;
};

bool GrabberHelper::makeDescriptor(uint32_t name, int width, int height, int byteStride, int swap,
                                   BufferDescriptor* out)
{
    BufferDescriptor d;
    d.name = name;
    d.width = width;
    d.height = height;
    d.byteStride = byteStride;
    // Widen before multiplying: the values come from the container.
    d.pixelStride = static_cast<int64_t>(byteStride) < 4 * static_cast<int64_t>(width)
                        ? width : byteStride / 4;
    d.swap = swap;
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
    const int64_t line = 4 * static_cast<int64_t>(d.width);
    const int64_t pitch = byByteStride ? static_cast<int64_t>(d.byteStride) : 4 * static_cast<int64_t>(d.pixelStride);
    return pitch >= line && pitch * d.height <= bufferSize;
}

GrabberHelper::GrabberHelper(X11Grabber* grabber, const std::string& displayType,
                             std::function<void(int)> controlApp,
                             std::shared_ptr<BufferImporter> importer)
    : m_grabber(grabber), m_controlApp(std::move(controlApp)), m_importer(std::move(importer))
{
    if (!m_importer)
        m_importer = std::make_shared<EglBufferImporter>();
    if (!grabber) {
        vexa::SysLog::log(LOG_ERR, appstream::logtext::kInvalidGrabber);
        return;
    }
    vexa::SysLog::log(LOG_DEBUG, "[GrabberHelper] Display type: %s", displayType.c_str());
    if (displayType == "emugl") {
        m_mode = ModeShm;
        m_recordId = openRecordSegment();
        if (m_recordId >= 0) {
            m_record = shmat(m_recordId, nullptr, 0);
            if (m_record == reinterpret_cast<void*>(-1)) {
                vexa::SysLog::log(LOG_ERR, "[GrabberHelper] Error: Can't attach share memory (%X)!",
                                  kRecordKey);
            } else {
                std::memset(m_record, 0, GrabShmRecord::kSize);
                grabIntoRecord();
            }
        }
        m_semShm = freshSemaphore("sem_shm", 1);
        if (m_semShm == SEM_FAILED)
            vexa::SysLog::log(LOG_ERR, "[GrabberHelper] Error: Can't get semaphore for shm! ");
        m_semGrab = freshSemaphore("sem_grab", 0);
        if (m_semGrab == SEM_FAILED)
            vexa::SysLog::log(LOG_ERR, "[GrabberHelper] Error: Can't get semaphore for grab! ");
    } else if (displayType == "drm") {
        m_mode = ModeDrm;
        if (!initEgl()) {
            vexa::SysLog::log(LOG_ERR, "[GrabberHelper] Error: Init egl failed!");
        } else {
            initGl();
        }
    } else {
        vexa::SysLog::log(LOG_ERR, appstream::logtext::kUnknownDisplayType);
    }
}

GrabberHelper::~GrabberHelper()
{
    if (m_mode == ModeDrm) {
        if (m_eglContext) {
            glDeleteBuffers(1, &m_vbo);
            glDeleteBuffers(1, &m_ibo);
            glDeleteTextures(1, &m_texture);
            releaseBuffers();
            m_shader.reset();
            eglMakeCurrent(m_eglDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            eglDestroyContext(m_eglDisplay, m_eglContext);
        }
        if (m_eglDisplay)
            eglTerminate(m_eglDisplay);
    } else if (m_mode == ModeShm) {
        if (m_record != reinterpret_cast<void*>(-1))
            shmdt(m_record);
        if (m_recordId >= 0)
            shmctl(m_recordId, IPC_RMID, nullptr);
        if (m_semShm != SEM_FAILED) {
            sem_close(m_semShm);
            sem_unlink("sem_shm");
        }
        if (m_semGrab != SEM_FAILED) {
            sem_close(m_semGrab);
            sem_unlink("sem_grab");
        }
    }
    if (m_grabber)
        releaseGrabberInstance();
}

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

void GrabberHelper::grabIntoRecord()
{
    if (ensureGrabber() && m_grabber->screenChanged()) {
        releaseGrabberInstance();
        m_grabber = grabberInstance(0, 0, 0, 0, true);
    }
    GrabShmRecord record;
    if (!m_reconnecting && m_grabber && m_grabber->capture() && m_grabber->imageData()) {
        record.width = static_cast<uint32_t>(m_grabber->width());
        record.height = static_cast<uint32_t>(m_grabber->height());
        record.format = static_cast<uint32_t>(m_grabber->pixelFormat());
        record.address = reinterpret_cast<uintptr_t>(m_grabber->imageData());
    }
    encodeGrabShmRecord(record, static_cast<uint8_t*>(m_record));
}

void GrabberHelper::runShmLoop()
{
    if (m_record == reinterpret_cast<void*>(-1) || m_semShm == SEM_FAILED
        || m_semGrab == SEM_FAILED)
        return;
    for (;;) {
        if (m_counter < 1) {
            // Nothing asked for: wait for the renderer, looking at the exit
            // flag now and then.
            if (semWaitWithin(m_semGrab))
                m_counter = kFreshRequest;
            else if (!m_exit)
                continue;
        }
        if (m_exit) {
            vexa::SysLog::log(LOG_DEBUG, "[GrabberHelper] Exit grab thread.");
            return;
        }
        if (sem_trywait(m_semGrab) == 0)
            m_counter = kFreshRequest;
        if (m_counter == kFreshRequest && m_lastCode != 10)
            sendCode(10);
        if (semWaitWithin(m_semShm)) {
            grabIntoRecord();
            sem_post(m_semShm);
        } else {
            vexa::SysLog::log(LOG_ERR, "[GrabberHelper] Error: Semaphore for shm held for %d ms, grab skipped!",
                              kSemaphoreWaitMs);
        }
        if (--m_counter < 1 && m_lastCode != 11)
            sendCode(11);
        sleep10ms();
    }
}

void GrabberHelper::runDrmLoop()
{
    for (;;) {
        bool fresh = false;
        bool idle = false;
        uint64_t ticket = 0;
        BufferDescriptor target;
        {
            // The counter is read and lowered in one step under the request
            // lock: a request that comes between a read and a lowering is
            // neither lost nor answered with the draw made before it.
            std::unique_lock<std::mutex> lock(m_requestMutex);
            m_requestCond.wait(lock, [this] { return m_counter >= 1; });
            if (m_exit)
                break;
            if (m_counter == kFreshRequest) {
                fresh = true;
                ticket = m_requested;
                target = m_pending;
                m_counter = kFreshRequest - 1;
            } else {
                idle = --m_counter < 1;
            }
        }
        if (fresh) {
            // A screen that could not be captured is no drawn frame.
            const bool ok = refreshTexture() && drawInto(target);
            {
                std::lock_guard<std::mutex> lock(m_requestMutex);
                m_drawn = ticket;
                m_drawnOk = ok;
            }
            m_done.notify_all();
            if (m_lastCode != 10)
                sendCode(10);
        } else if (idle) {
            if (m_lastCode != 11)
                sendCode(11);
            releaseBuffers();
            std::lock_guard<std::mutex> state(m_stateMutex);
            m_registered.clear();
            m_lastCode = 11;
        }
        sleep10ms();
    }
    vexa::SysLog::log(LOG_DEBUG, "[GrabberHelper] Exit grab thread.");
}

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
    if (name == 0 && width == 0 && height == 0 && byteStride == 0 && swap == 0)
        return 1;
    BufferDescriptor d;
    if (!makeDescriptor(name, width, height, byteStride, swap, &d))
        return -1;
    return request(d);
}

void GrabberHelper::registerBuffer(uint32_t id)
{
    std::lock_guard<std::mutex> state(m_stateMutex);
    m_registered.insert(id);
}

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

bool GrabberHelper::initEgl()
{
    EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr))
        return false;
    m_eglDisplay = display;
    const EGLint attribs[] = {
        EGL_RED_SIZE, 5, EGL_GREEN_SIZE, 6, EGL_BLUE_SIZE, 5,
        EGL_ALPHA_SIZE, EGL_DONT_CARE, EGL_DEPTH_SIZE, EGL_DONT_CARE,
        EGL_STENCIL_SIZE, EGL_DONT_CARE, EGL_SAMPLE_BUFFERS, 0,
        EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE,
    };
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (!eglChooseConfig(display, attribs, &config, 1, &count) || count < 1)
        return false;
    const EGLint contextAttribs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttribs);
    if (context == EGL_NO_CONTEXT)
        return false;
    if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        eglDestroyContext(display, context);
        return false;
    }
    m_eglContext = context;
    return true;
}

void GrabberHelper::initGl()
{
    m_shader = std::make_shared<Shader>();
    glGenBuffers(1, &m_vbo);
    glBindBuffer(GL_ARRAY_BUFFER, m_vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof kVertices, kVertices, GL_STATIC_DRAW);
    glGenBuffers(1, &m_ibo);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_ibo);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof kIndices, kIndices, GL_STATIC_DRAW);
    glGenTextures(1, &m_texture);
}

bool GrabberHelper::createTexture()
{
    if (!m_texture)
        glGenTextures(1, &m_texture);
    glBindTexture(GL_TEXTURE_2D, m_texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    if (!m_grabber || !m_grabber->capture())
        return false;
    GLenum format = 0, type = 0;
    if (!textureFormat(m_grabber->pixelFormat(), &format, &type))
        return false;
    m_texFormat = format;
    m_texType = type;
    m_texWidth = m_grabber->width();
    m_texHeight = m_grabber->height();
    // X pads each line to 32 bits; the import below sets 1 for its own use.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // OpenGL ES takes no conversion at upload: the internal format must be
    // the format of the pixels, or a 16- or 24-bit screen defines nothing.
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format), m_texWidth, m_texHeight, 0,
                 format, type, m_grabber->imageData());
    m_texReady = true;
    return true;
}

bool GrabberHelper::refreshTexture()
{
    const bool remade = m_reconnecting;
    if (!ensureGrabber())
        return false;
    if (!m_texReady || remade)
        return createTexture();
    if (m_grabber->screenChanged()) {
        releaseGrabberInstance();
        m_grabber = grabberInstance(0, 0, 0, 0, true);
        glDeleteTextures(1, &m_texture);
        m_texture = 0;
        m_texReady = false;
        return createTexture();
    }
    if (!m_grabber->capture())
        return false;
    if (m_grabber->width() != m_texWidth || m_grabber->height() != m_texHeight)
        return createTexture();
    glBindTexture(GL_TEXTURE_2D, m_texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, m_texWidth, m_texHeight, m_texFormat, m_texType,
                    m_grabber->imageData());
    return true;
}

bool GrabberHelper::drawInto(const BufferDescriptor& wanted)
{
    BufferDescriptor* target = nullptr;
    {
        std::lock_guard<std::mutex> state(m_stateMutex);
        for (BufferDescriptor& d : m_cache) {
            if (d.name == wanted.name && d.width == wanted.width && d.height == wanted.height
                && d.pixelStride == wanted.pixelStride && d.swap == wanted.swap) {
                target = &d;
                break;
            }
        }
        if (!target) {
            BufferDescriptor d = wanted;
            if (!importBuffer(&d))
                return false;
            m_cache.push_back(d);
            target = &m_cache.back();
        }
    }
    glBindFramebuffer(GL_FRAMEBUFFER, target->framebuffer);
    glBindBuffer(GL_ARRAY_BUFFER, m_vbo);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_ibo);
    const GLuint program = m_shader ? m_shader->program() : 0;
    const GLint position = glGetAttribLocation(program, "position");
    const GLint inCoord = glGetAttribLocation(program, "inCoord");
    if (position >= 0) {
        glVertexAttribPointer(position, 3, GL_FLOAT, GL_FALSE, 20, nullptr);
        glEnableVertexAttribArray(position);
    }
    if (inCoord >= 0) {
        glVertexAttribPointer(inCoord, 2, GL_FLOAT, GL_FALSE, 20,
                              reinterpret_cast<const void*>(12));
        glEnableVertexAttribArray(inCoord);
    }
    glViewport(0, 0, target->width, target->height);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    const GrabViewport v = fitViewport(m_texWidth, m_texHeight, target->width, target->height);
    glViewport(v.x, v.y, v.width, v.height);
    glUseProgram(program);
    glUniform1i(glGetUniformLocation(program, "switch_rb"), target->swap == 1);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, m_texture);
    glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_INT, nullptr);
    glFinish();
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return true;
}

bool GrabberHelper::importBuffer(BufferDescriptor* d)
{
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glGenTextures(1, &d->texture);
    if (!d->texture) {
        vexa::SysLog::log(LOG_ERR, "[GrabberHelper] Failed to generate fbo texture.");
        return false;
    }
    glBindTexture(GL_TEXTURE_2D, d->texture);
    if (!m_importer->attach(*d, m_eglDisplay, m_eglContext, &d->image)) {
        glDeleteTextures(1, &d->texture);
        d->texture = 0;
        d->image = nullptr;
        return false;
    }
    glBindTexture(GL_TEXTURE_2D, d->texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glGenFramebuffers(1, &d->framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, d->framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, d->texture, 0);
    const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (!complete) {
        m_importer->detach(*d, m_eglDisplay);
        glDeleteTextures(1, &d->texture);
        glDeleteFramebuffers(1, &d->framebuffer);
        d->texture = 0;
        d->framebuffer = 0;
        d->image = nullptr;
        vexa::SysLog::log(LOG_ERR, "[GrabberHelper] Error: Create framebuffer texture failed!");
        return false;
    }
    vexa::SysLog::log(LOG_DEBUG, "[GrabberHelper] CreateImageTexFromBo: %d.", static_cast<int>(d->name));
    return true;
}

void GrabberHelper::releaseBuffers()
{
    std::lock_guard<std::mutex> state(m_stateMutex);
    for (BufferDescriptor& d : m_cache) {
        m_importer->detach(d, m_eglDisplay);
        glDeleteTextures(1, &d.texture);
        glDeleteFramebuffers(1, &d.framebuffer);
    }
    m_cache.clear();
}

void runGrabber(const std::string& displayType, std::function<void(int)> controlApp,
                std::shared_ptr<BufferImporter> importer)
{
    // A failure anywhere in the grab ends grabbing, not the bridge.
    GrabberHelper* helper = nullptr;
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
