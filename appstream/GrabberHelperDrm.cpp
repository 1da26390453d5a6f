/*
 * Draws the captured X screen into buffers the container names, for the DRM mode. An EGL context
 * with no surface holds one screen texture, refreshed from the capturer on each request. A shader
 * draws it, letterboxed and optionally with red and blue exchanged, into a framebuffer over the
 * named buffer. Imported buffers are cached by their values, up to kMaxCachedBuffers. runDrmLoop
 * takes requests through the counter and ticket that request set, and after a quiet spell sends
 * stop and drops every cache entry and registered id.
 */
#include "GrabberHelper.h"

#include "SysLog.h"
#include "X11Grabber.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

// The DRM mode: the EGL context, the shader and the screen texture, the
// buffers the container names, and the loop that draws the screen into one
// per request.
namespace vexa::appstream {

namespace {

const char kVertexShader[] =
    "attribute vec3 position;\n"
    "attribute vec2 inCoord;\n"
    "varying vec2 outCoord;\n"
    "void main(void) {\n"
    "    gl_Position = vec4(position, 1.0);\n"
    "    outCoord = inCoord;\n"
    "}\n";

// With switch_rb true, the red and blue channels of each sampled pixel are exchanged and alpha is
// kept.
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

// A quad over the whole clip space with five floats per vertex (x, y, z, u, v): the stride is 20
// bytes and the texture coordinates start at byte 12.
const GLfloat kVertices[] = {
    1, 1, 0, 1, 1,
    1, -1, 0, 1, 0,
    -1, -1, 0, 0, 0,
    -1, 1, 0, 0, 1,
};
// Two triangles, 0-1-3 and 1-2-3, share the diagonal from vertex 1 to vertex 3 and cover the quad.
const GLuint kIndices[] = {0, 1, 3, 1, 2, 3};

// Maps the capturer's pixel format code to an upload format and type: 2 and 3 to 5-6-5 RGB, 4 and
// 5 to byte RGB, and 6 to 9 to byte RGBA. Any other code is refused.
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

} // namespace

// Example: a 1920x1080 texture in a 1080x1920 buffer has r of about 1.778, at least 0.5625, so h =
// 1080 / 1.778 = 607 and y = (1920 - 607) / 2 = 656, giving {0, 656, 1080, 607}.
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

// Compiles both shaders and links the program on construction, logging any failure but keeping the
// program name. Needs a current GL context, as does its destruction.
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
        logFailure(m_program, GL_LINK_STATUS, glGetProgramiv, glGetProgramInfoLog,
                   "[Shader] ERROR: PROGRAM_LINKING_ERROR, type: %s,infoLog: %s", "PROGRAM");
        // Deleting the shader objects only flags them; GL frees them once the program that holds
        // them is deleted.
        glDeleteShader(vertex);
        glDeleteShader(fragment);
    }
    ~Shader() { glDeleteProgram(m_program); }
    Shader(const Shader&) = delete;
    Shader& operator=(const Shader&) = delete;
    GLuint program() const { return m_program; }

private:
    // Logs the first 1024 bytes of the info log of a shader or the program
    // whose step (status) failed; the set-up goes on.
    static void logFailure(GLuint object, GLenum status, void (*get)(GLuint, GLenum, GLint*),
                           void (*infoLog)(GLuint, GLsizei, GLsizei*, GLchar*), const char* format,
                           const char* typeName)
    {
        GLint ok = GL_FALSE;
        get(object, status, &ok);
        if (ok)
            return;
        char log[1024] = {};
        infoLog(object, sizeof log, nullptr, log);
        vexa::SysLog::log(LOG_ERR, format, typeName, log);
    }
    static GLuint compile(GLenum kind, const char* source, const char* typeName)
    {
        const GLuint shader = glCreateShader(kind);
        glShaderSource(shader, 1, &source, nullptr);
        glCompileShader(shader);
        logFailure(shader, GL_COMPILE_STATUS, glGetShaderiv, glGetShaderInfoLog,
                   "[Shader] ERROR: SHADER_COMPILATION_ERROR, type: %s,infoLog: %s", typeName);
        return shader;
    }
    GLuint m_program = 0;
};

// Worked count: a fresh request leaves the counter at 149. Each later round without a request
// lowers it by one, and the round that brings it to 0 goes idle, 149 rounds of at least 10 ms
// after the draw. At 0 the wait blocks until request or stopGrab raises the counter.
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
        // The draw runs outside the request lock. A request arriving meanwhile sets the counter
        // back to kFreshRequest and is taken next round, since its larger ticket is not answered
        // by this draw.
        if (fresh) {
            // A screen that could not be captured is no drawn frame.
            const bool ok = refreshTexture() && drawInto(target);
            {
                std::lock_guard<std::mutex> lock(m_requestMutex);
                m_drawn = ticket;
                m_drawnOk = ok;
            }
            m_done.notify_all();
            // m_lastCode starts at 11, so the first draw, and the first draw after each stop,
            // sends the start code.
            if (m_lastCode != 10)
                sendCode(10);
        } else if (idle) {
            if (m_lastCode != 11)
                sendCode(11);
            // releaseBuffers takes the state lock itself, and std::mutex is not recursive, so it
            // runs before the lock below. Going idle leaves no buffer cached and no id registered.
            releaseBuffers();
            std::lock_guard<std::mutex> state(m_stateMutex);
            m_registered.clear();
            m_lastCode = 11;
        }
        sleepOneRound();
    }
    vexa::SysLog::log(LOG_DEBUG, "[GrabberHelper] Exit grab thread.");
}

// The display is stored as soon as it is initialised, so releaseGl terminates it even when a later
// step fails. The context is made current without a surface, so every draw goes into a buffer's
// framebuffer.
bool GrabberHelper::initEgl()
{
    EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr))
        return false;
    m_eglDisplay = display;
    // At least 5-6-5 colour bits and OpenGL ES 2 rendering; alpha, depth and stencil are left
    // open, and multisampling is off.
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

// The quad and its indices are uploaded once for every draw; the screen texture gets its name here
// and its storage in createTexture.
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

// Defines the screen texture from a fresh capture. Clamp-to-edge and no mipmaps keep an OpenGL ES
// 2 texture of any size complete. They are set before the capture, so they hold even when the
// capture or the format fails and false is returned with m_texReady unchanged.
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

// remade is read before ensureGrabber, because that call clears m_reconnecting on success; a new
// capturer needs the texture defined again, not only updated.
bool GrabberHelper::refreshTexture()
{
    const bool remade = m_reconnecting;
    if (!ensureGrabber())
        return false;
    if (!m_texReady || remade)
        return createTexture();
    // A changed screen gets a new capturer and a new texture name; if no capturer comes back,
    // createTexture fails.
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
    // A new size redefines the storage with glTexImage2D; at the same size the pixels are replaced
    // in place.
    if (m_grabber->width() != m_texWidth || m_grabber->height() != m_texHeight)
        return createTexture();
    glBindTexture(GL_TEXTURE_2D, m_texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, m_texWidth, m_texHeight, m_texFormat, m_texType,
                    m_grabber->imageData());
    return true;
}

// Matches cached imports by name, size, pixel stride and swap; the byte stride is not compared. A
// miss imports the buffer, after which the draw fills it.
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
            // A failed import leaves the cache unchanged and fails the draw.
            if (!importBuffer(&d))
                return false;
            // Each buffer kept holds an image of the device's memory: past
            // the bound the oldest goes, and is imported again if it comes
            // back.
            if (m_cache.size() >= kMaxCachedBuffers) {
                m_dropped.log(LOG_ERR, "cached buffers",
                              "[GrabberHelper] More than %zu buffers drawn into; the oldest is released.",
                              kMaxCachedBuffers);
                releaseBuffer(m_cache.front());
                m_cache.erase(m_cache.begin());
            }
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
    // A location of -1, as from a failed link, is skipped; stride 20 and offset 12 follow the
    // layout of kVertices.
    if (position >= 0) {
        glVertexAttribPointer(position, 3, GL_FLOAT, GL_FALSE, 20, nullptr);
        glEnableVertexAttribArray(position);
    }
    if (inCoord >= 0) {
        glVertexAttribPointer(inCoord, 2, GL_FLOAT, GL_FALSE, 20,
                              reinterpret_cast<const void*>(12));
        glEnableVertexAttribArray(inCoord);
    }
    // The whole buffer is cleared first, so the bands fitViewport leaves outside the screen come
    // out black instead of keeping the buffer's old pixels.
    glViewport(0, 0, target->width, target->height);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    const GrabViewport v = fitViewport(m_texWidth, m_texHeight, target->width, target->height);
    glViewport(v.x, v.y, v.width, v.height);
    glUseProgram(program);
    // Swap 1 exchanges red and blue, and updateImage maps any non-zero swap to 1.
    glUniform1i(glGetUniformLocation(program, "switch_rb"), target->swap == 1);
    // The sampler uniform is never set, so it reads unit 0, where the screen texture is bound.
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, m_texture);
    glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_INT, nullptr);
    // glFinish returns only when the draw is done, so request answers only after the pixels are in
    // the buffer.
    glFinish();
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return true;
}

// Makes the buffer's texture, lets the importer give it the buffer's memory and wraps it in a
// framebuffer to draw into. On failure the descriptor's texture, framebuffer and image are reset
// to zero.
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
    // Bound again so the filters below land on the buffer's texture, whatever attach left bound.
    glBindTexture(GL_TEXTURE_2D, d->texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glGenFramebuffers(1, &d->framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, d->framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, d->texture, 0);
    const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (!complete) {
        // detach runs while the texture and framebuffer still exist, as BufferImporter requires.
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

// The descriptor's names are left as they are; both callers drop the cache entry right after.
void GrabberHelper::releaseBuffer(BufferDescriptor& d)
{
    m_importer->detach(d, m_eglDisplay);
    glDeleteTextures(1, &d.texture);
    glDeleteFramebuffers(1, &d.framebuffer);
}

void GrabberHelper::releaseBuffers()
{
    std::lock_guard<std::mutex> state(m_stateMutex);
    for (BufferDescriptor& d : m_cache)
        releaseBuffer(d);
    m_cache.clear();
}

// GL objects, the shader's program among them through its destructor, are deleted while the
// context is still current. Only then is the context unbound and destroyed. The display is
// terminated even when no context was made.
void GrabberHelper::releaseGl()
{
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
}

} // namespace vexa::appstream
