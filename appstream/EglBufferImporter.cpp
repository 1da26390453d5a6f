/*
 * Turns a buffer the container names by GEM name into an EGL image bound to the texture currently
 * bound to GL_TEXTURE_2D. attach first tries the Mesa DRM-image path with the GEM name, and if
 * that yields no image it exports a dma-buf of the same buffer and imports that. Each path first
 * checks the buffer's real size with GrabberHelper::fitsBuffer. The three extension entry points
 * are looked up once per process and shared by attach and detach. A display whose EGL device is
 * Mesa's software device is treated as offering none of the extensions.
 */
#include "EglBufferImporter.h"

#include "DrmDevice.h"
#include "SysLog.h"
#include "UniqueFd.h"

#include <unistd.h>

#include <cstring>
#include <mutex>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>
#include <drm_fourcc.h>

namespace vexa::appstream {

namespace {

// Null until loadExtensions first runs, and they stay null if the lookup failed.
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
    // This check runs on every call, so one failed lookup makes every later attach fail and log
    // again, with no retry of the lookup.
    if (!g_imageTargetTexture || !g_createImage || !g_destroyImage) {
        vexa::SysLog::log(LOG_ERR, "[GrabberHelper] Can't load egl extension functions!");
        return false;
    }
    return true;
}

// Declared ahead because hasEglExtension consults it before its definition.
bool displayIsSoftware(void* display);

bool hasEglExtension(void* display, const char* name)
{
    if (!display || displayIsSoftware(display))
        return false;
    const char* list = eglQueryString(display, EGL_EXTENSIONS);
    if (!list)
        return false;
    const size_t length = std::strlen(name);
    // Matches whole space-separated names only. For example, "EGL_EXT_image_dma_buf_import" found
    // inside "EGL_EXT_image_dma_buf_import_modifiers" is followed by '_', so the loop moves past
    // it and keeps searching.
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
    // Client extensions are queried on EGL_NO_DISPLAY. Any missing piece (the device query
    // extension, either entry point or a device) answers false, so the display is treated as
    // hardware.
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

int64_t fdSize(int fd)
{
    // Seeking a dma-buf descriptor to its end yields the buffer's size in bytes; -1 when the seek
    // fails.
    const off_t end = lseek(fd, 0, SEEK_END);
    return end < 0 ? -1 : static_cast<int64_t>(end);
}

} // namespace

bool EglBufferImporter::attach(const GrabberHelper::BufferDescriptor& d, void* display, void* context, void** out)
{
    if (!loadExtensions())
        return false;
    // The Mesa path gives the stride in pixels (pixelStride) with an ARGB32 format, while the
    // dma-buf path below gives the pitch in bytes (byteStride) with XRGB8888.
    const EGLint drmAttribs[] = {
        EGL_WIDTH, d.width, EGL_HEIGHT, d.height,
        EGL_DRM_BUFFER_FORMAT_MESA, EGL_DRM_BUFFER_FORMAT_ARGB32_MESA,
        EGL_DRM_BUFFER_STRIDE_MESA, d.pixelStride, EGL_NONE,
    };
    // Mesa's software drivers do not offer these targets and crash when
    // asked for them anyway: ask only a display that names the extension.
    EGLImageKHR image = EGL_NO_IMAGE_KHR;
    if (hasEglExtension(display, "EGL_MESA_drm_image")) {
        // Gives -1 when the device or the GEM name is unavailable, and fitsBuffer then decides
        // whether the buffer is refused.
        const int64_t size = bufferNameSize(d.name);
        if (GrabberHelper::fitsBuffer(d, size, false))
            image = g_createImage(display, context, EGL_DRM_BUFFER_MESA,
                                  reinterpret_cast<EGLClientBuffer>(uintptr_t(d.name)), drmAttribs);
        else
            refuse(d, size);
    }
    if (image == EGL_NO_IMAGE_KHR) {
        // Also logged when the display simply lacks EGL_MESA_drm_image, since image is still empty
        // then.
        vexa::SysLog::log(LOG_ERR, "[GrabberHelper] Failed to create EGL image from DRM BO! Try to use DMA "
                                   "buffer.");
        // A failed export gives -1, which skips the dma-buf import below.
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
        // The descriptor is closed right after eglCreateImageKHR: the extension leaves the dma-buf
        // descriptor owned by the caller, and the image keeps its own reference to the buffer.
        buffer.reset();
        if (image == EGL_NO_IMAGE_KHR) {
            vexa::SysLog::log(LOG_CRIT, "[GrabberHelper] Failed to create EGL image from DMA buffer!");
            return false;
        }
    }
    // Attaches the image to whatever texture the caller has bound in its current context; the
    // caller must bind that texture first.
    g_imageTargetTexture(GL_TEXTURE_2D, image);
    *out = image;
    return true;
}

// Does nothing when the extensions never loaded or the descriptor holds no image.
void EglBufferImporter::detach(const GrabberHelper::BufferDescriptor& d, void* display)
{
    if (g_destroyImage && d.image)
        g_destroyImage(display, d.image);
}

// Size is -1 when the buffer could not be measured.
void EglBufferImporter::refuse(const GrabberHelper::BufferDescriptor& d, int64_t size)
{
    vexa::SysLog::log(LOG_ERR, "[GrabberHelper] Buffer %u of %lld bytes cannot hold %d x %d with stride %d!", d.name,
                      static_cast<long long>(size), d.width, d.height, d.byteStride);
}

} // namespace vexa::appstream
