/*
 * Captures a rectangle of the X root window into a shared-memory image, zeroes the parts of it
 * that lie outside every monitor, and can blend the mouse cursor in on top. The constructor opens
 * the display, checks for XShm (and XFixes when the cursor is wanted) and lays out the monitors
 * through Xinerama; capture() then builds the image on demand, fetches the pixels, blackens, picks
 * a format code and draws the cursor. A lost connection is only flagged inside Xlib and turned
 * into a permanent uninitialised state by checkConnection. One process-wide grabber is handed out
 * and deleted under a mutex.
 */
#include "X11Grabber.h"

#include "SysLog.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xinerama.h>

namespace vexa::appstream {

namespace {

// Largest width and height, in pixels, that layoutMonitors accepts for the bounding box of all
// monitors.
constexpr int kMaxBox = 20000;

// Guards creation and deletion of g_instance, the single grabber handed out by grabberInstance.
std::mutex g_instanceMutex;
X11Grabber* g_instance = nullptr;

// Byte offsets of red, green and blue within one pixel.
struct ByteOrder {
    int r, g, b;
};

// Gives channel offsets only for format codes 4 to 9; for any other code it returns false and
// leaves *o untouched, so blendCursor does nothing.
bool channelOffsets(int code, ByteOrder* o)
{
    switch (code) {
    case 4: case 6: *o = {2, 1, 0}; return true;
    case 5: case 7: *o = {0, 1, 2}; return true;
    case 8: *o = {3, 2, 1}; return true;
    case 9: *o = {1, 2, 3}; return true;
    default: return false;
    }
}

// Each Xinerama screen becomes one rectangle with exclusive x2 and y2; out is cleared only after
// the extension is found, so when it is missing out keeps its old contents.
bool queryMonitors(Display* display, std::vector<GrabRect>* out)
{
    int eventBase = 0, errorBase = 0;
    if (!XineramaQueryExtension(display, &eventBase, &errorBase)) {
        vexa::SysLog::log(LOG_ERR, "[X11Grabber] Error: Xinerama is not supported by X server!");
        return false;
    }
    int count = 0;
    XineramaScreenInfo* screens = XineramaQueryScreens(display, &count);
    out->clear();
    // XineramaQueryScreens may return null, so the loop checks the pointer as well as the count.
    for (int i = 0; screens && i < count; ++i) {
        const XineramaScreenInfo& s = screens[i];
        out->push_back({s.x_org, s.y_org, s.x_org + s.width, s.y_org + s.height});
    }
    if (screens)
        XFree(screens);
    if (out->empty()) {
        vexa::SysLog::log(LOG_ERR, "[X11Grabber] Error: No monitors detected!");
        return false;
    }
    return true;
}

// Xlib's default handler ends the process on any protocol error; a capture
// that the server refuses is a failed capture, reported by its result.
int ignoreXError(Display*, XErrorEvent*)
{
    return 0;
}

// Xlib's default handler of a lost connection ends the process too; the
// capturer's own exit handler (per display) notes the loss instead, and the
// capturer says so.
int quietIoError(Display*)
{
    return 0;
}

} // namespace

// Depth 8 returns 1 whatever the masks; other depths must match a row exactly, e.g. 32 bits with
// masks 0x00ff0000, 0x0000ff00, 0x000000ff gives 6, whose channel offsets put red at byte 2, green
// at 1 and blue at 0.
int pixelFormatCode(int bpp, unsigned long r, unsigned long g, unsigned long b)
{
    if (bpp == 8)
        return 1;
    struct Row {
        int bpp;
        unsigned long r, g, b;
        int code;
    };
    static const Row rows[] = {
        {16, 0xf800, 0x07e0, 0x001f, 2},
        {16, 0x7c00, 0x03e0, 0x001f, 3},
        {24, 0xff0000, 0x00ff00, 0x0000ff, 4},
        {24, 0x0000ff, 0x00ff00, 0xff0000, 5},
        {32, 0x00ff0000, 0x0000ff00, 0x000000ff, 6},
        {32, 0x000000ff, 0x0000ff00, 0x00ff0000, 7},
        {32, 0xff000000, 0x00ff0000, 0x0000ff00, 8},
        {32, 0x0000ff00, 0x00ff0000, 0xff000000, 9},
    };
    for (const Row& row : rows) {
        if (row.bpp == bpp && row.r == r && row.g == g && row.b == b)
            return row.code;
    }
    vexa::SysLog::log(LOG_ERR, "[X11Grabber] Error: Unsupported X11 image pixel format!");
    return 0;
}

// Subtracts the monitors one at a time: each remaining piece that meets a monitor splits into a
// full-width strip above the overlap, the parts left and right of it and a full-width strip below,
// so the pieces never overlap. Example: box 0,0,300,100 minus a monitor 0,0,200,100 leaves only
// 200,0,300,100.
std::vector<GrabRect> uncoveredRects(const GrabRect& box, const std::vector<GrabRect>& monitors)
{
    std::vector<GrabRect> rects{box};
    for (const GrabRect& m : monitors) {
        std::vector<GrabRect> next;
        for (const GrabRect& r : rects) {
            // With no intersection this rectangle comes out inverted, which GrabRect::empty
            // reports.
            const GrabRect overlap{std::max(r.x1, m.x1), std::max(r.y1, m.y1),
                                   std::min(r.x2, m.x2), std::min(r.y2, m.y2)};
            if (overlap.empty()) {
                next.push_back(r);
                continue;
            }
            const GrabRect parts[] = {
                {r.x1, r.y1, r.x2, overlap.y1},
                {r.x1, overlap.y1, overlap.x1, overlap.y2},
                {overlap.x2, overlap.y1, r.x2, overlap.y2},
                {r.x1, overlap.y2, r.x2, r.y2},
            };
            for (const GrabRect& p : parts) {
                if (!p.empty())
                    next.push_back(p);
            }
        }
        rects.swap(next);
    }
    return rects;
}

// The visible part of the cursor is clipped to the image; codes 4 and 5 use 3 bytes per pixel,
// codes 6 to 9 use 4.
void blendCursor(uint8_t* image, int width, int height, int bytesPerLine, int formatCode,
                 const unsigned long* argb, int cx, int cy, int cw, int ch)
{
    ByteOrder o;
    if (!image || !argb || !channelOffsets(formatCode, &o))
        return;
    const int bytesPerPixel = (formatCode == 4 || formatCode == 5) ? 3 : 4;
    const int x0 = std::max(0, cx), y0 = std::max(0, cy);
    const int x1 = std::min(width, cx + cw), y1 = std::min(height, cy + ch);
    for (int y = y0; y < y1; ++y) {
        uint8_t* line = image + static_cast<size_t>(y) * bytesPerLine;
        for (int x = x0; x < x1; ++x) {
            // The cursor image is cw pixels wide and indexed from its own top-left; the cast keeps
            // the low 32 bits, whose top byte is alpha.
            const uint32_t p = static_cast<uint32_t>(argb[(y - cy) * cw + (x - cx)]);
            const uint8_t a = p >> 24, r = p >> 16, g = p >> 8, b = p;
            uint8_t* px = line + static_cast<size_t>(x) * bytesPerPixel;
            px[o.r] = blendChannel(r, px[o.r], a);
            px[o.g] = blendChannel(g, px[o.g], a);
            px[o.b] = blendChannel(b, px[o.b], a);
        }
    }
}

// Uncovered rectangles are in screen coordinates: they are shifted by the capture origin and
// clipped to the image. Example: a capture at x 100, 300 wide, and an uncovered rectangle spanning
// x 200 to 300 zeroes image columns 100 to 200.
void blackenUncovered(uint8_t* image, int x, int y, int width, int height, int bytesPerLine,
                      int bitsPerPixel, const std::vector<GrabRect>& uncovered)
{
    if (!image || bitsPerPixel % 8 != 0)
        return;
    const int bytes = bitsPerPixel / 8;
    for (const GrabRect& r : uncovered) {
        const int x1 = std::max(r.x1 - x, 0), x2 = std::min(r.x2 - x, width);
        const int y1 = std::max(r.y1 - y, 0), y2 = std::min(r.y2 - y, height);
        if (x2 <= x1 || y2 <= y1)
            continue;
        for (int line = y1; line < y2; ++line) {
            std::memset(image + static_cast<size_t>(line) * bytesPerLine
                            + static_cast<size_t>(x1) * bytes,
                        0, static_cast<size_t>(x2 - x1) * bytes);
        }
    }
}

// The shared-memory segment description plus whether the X server has attached to it.
struct X11Grabber::Shm {
    XShmSegmentInfo info{};
    bool attached = false;
};

X11Grabber::X11Grabber(int x, int y, int width, int height, bool cursor)
    : m_x(x), m_y(y), m_width(width), m_height(height), m_drawCursor(cursor),
      m_shm(new Shm)
{
    // -1 marks "no segment" and "not attached" for releaseImage; -1 is also what shmat returns on
    // failure.
    m_shm->info.shmid = -1;
    m_shm->info.shmaddr = reinterpret_cast<char*>(-1);

    // Xlib's error handlers are process-wide, so they are set once for every grabber.
    static std::once_flag handlerOnce;
    std::call_once(handlerOnce, [] {
        XSetErrorHandler(ignoreXError);
        XSetIOErrorHandler(quietIoError);
    });
    m_display = XOpenDisplay(nullptr);
    if (!m_display) {
        vexa::SysLog::log(LOG_ERR, "[X11Grabber] Error: Can't open X display!");
        return;
    }
    // Onward, a lost connection only sets m_lost; see checkConnection.
    XSetIOErrorExitHandler(m_display, onConnectionLost, this);
    m_screen = DefaultScreen(m_display);
    m_root = RootWindow(m_display, m_screen);
    m_visual = DefaultVisual(m_display, m_screen);
    m_depth = DefaultDepth(m_display, m_screen);
    bool ok = true;
    if (!XShmQueryExtension(m_display)) {
        vexa::SysLog::log(LOG_ERR, "[X11Grabber] Can't find shared memory extension for X11 !");
        ok = false;
    }
    if (ok && m_drawCursor) {
        int eventBase = 0, errorBase = 0;
        if (!XFixesQueryExtension(m_display, &eventBase, &errorBase)) {
            vexa::SysLog::log(LOG_WARNING, "[X11Grabber] Warning: XFixes is not supported by X server, "
                                "the cursor has been hidden.");
            m_drawCursor = false;
        }
    }
    // The capturer counts as initialised only with XShm and a valid monitor layout; otherwise the
    // display is closed so later calls touch no connection.
    m_initialised = ok && layoutMonitors();
    if (!m_initialised) {
        releaseImage();
        XCloseDisplay(m_display);
        m_display = nullptr;
    }
}

X11Grabber::~X11Grabber()
{
    releaseImage();
    if (m_display)
        XCloseDisplay(m_display);
}

// A width or height of 0 means a capture at 0,0 the size of the first monitor. The uncovered parts
// are computed once here against the bounding box; screenChanged does not recompute them.
bool X11Grabber::layoutMonitors()
{
    if (!queryMonitors(m_display, &m_monitors))
        return false;
    if (m_width == 0 || m_height == 0) {
        m_x = 0;
        m_y = 0;
        m_width = m_monitors[0].x2 - m_monitors[0].x1;
        m_height = m_monitors[0].y2 - m_monitors[0].y1;
    }
    GrabRect box = m_monitors[0];
    for (const GrabRect& m : m_monitors) {
        box.x1 = std::min(box.x1, m.x1);
        box.y1 = std::min(box.y1, m.y1);
        box.x2 = std::max(box.x2, m.x2);
        box.y2 = std::max(box.y2, m.y2);
    }
    if (box.empty() || box.x2 - box.x1 > kMaxBox || box.y2 - box.y1 > kMaxBox) {
        vexa::SysLog::log(LOG_ERR, "[X11Grabber] Error: Invalid screen bounding box!");
        return false;
    }
    m_box = box;
    m_uncovered = uncoveredRects(box, m_monitors);
    return true;
}

void X11Grabber::onConnectionLost(_XDisplay*, void* self)
{
    // Called inside Xlib; the call that met the loss then returns a failure.
    static_cast<X11Grabber*>(self)->m_lost = true;
}

// True while the connection holds. The first call after a loss logs it, clears m_initialised and
// releases the image (skipping the detach because m_lost is set); every later call just returns
// false.
bool X11Grabber::checkConnection()
{
    if (!m_lost || !m_initialised)
        return !m_lost;
    // Once: from now on nothing is asked of this connection.
    vexa::SysLog::log(LOG_ERR, "[X11Grabber] Error: Lost the connection to the X display!");
    m_initialised = false;
    releaseImage();
    return false;
}

// Only the first monitor's size is compared with the capture size; a move, or a change to another
// monitor, is not reported. No state is changed here.
bool X11Grabber::screenChanged()
{
    if (!m_display || m_lost)
        return false;
    std::vector<GrabRect> monitors;
    if (!queryMonitors(m_display, &monitors)) {
        checkConnection();
        return false;
    }
    const int w = monitors[0].x2 - monitors[0].x1;
    const int h = monitors[0].y2 - monitors[0].y1;
    if (w == m_width && h == m_height)
        return false;
    vexa::SysLog::log(LOG_INFO, "[X11Grabber] Screen size changed to %d x %d", w, h);
    return true;
}

// The image is kept while its size matches m_width and m_height; otherwise it is rebuilt from
// scratch, and each failed step releases what was made so far.
bool X11Grabber::ensureImage()
{
    if (m_image && m_image->width == m_width && m_image->height == m_height)
        return true;
    releaseImage();
    m_image = XShmCreateImage(m_display, static_cast<Visual*>(m_visual), m_depth, ZPixmap,
                              nullptr, &m_shm->info, m_width, m_height);
    if (!m_image) {
        vexa::SysLog::log(LOG_ERR, "[X11Grabber] Error: Can't create shared image!");
        return false;
    }
    // A segment of our own that no key names: with a fixed key, a segment
    // someone else made first under it, open to all, would be taken and get
    // the screen's pixels.
    m_shm->info.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(m_image->bytes_per_line) * m_image->height,
                               IPC_CREAT | 0600);
    // A failed shmget leaves shmid negative, which releaseImage treats as no segment.
    if (m_shm->info.shmid < 0) {
        vexa::SysLog::log(LOG_ERR, "[X11Grabber] Error: Can't get shared memory!");
        releaseImage();
        return false;
    }
    // On failure shmat returns the same -1 that marks "no address", so releaseImage won't call
    // shmdt on it.
    m_shm->info.shmaddr = static_cast<char*>(shmat(m_shm->info.shmid, nullptr, SHM_RND));
    if (m_shm->info.shmaddr == reinterpret_cast<char*>(-1)) {
        vexa::SysLog::log(LOG_ERR, "[X11Grabber] Error: Can't attach to shared memory!");
        releaseImage();
        return false;
    }
    m_image->data = m_shm->info.shmaddr;
    m_shm->info.readOnly = False;
    if (!XShmAttach(m_display, &m_shm->info)) {
        vexa::SysLog::log(LOG_ERR, "[X11Grabber] Error: Can't attach server to shared memory!");
        releaseImage();
        return false;
    }
    m_shm->attached = true;
    // The server attaches asynchronously; the segment may only be marked for
    // removal once it did, and removing it now means a crash of this process
    // leaves no segment behind.
    XSync(m_display, False);
    shmctl(m_shm->info.shmid, IPC_RMID, nullptr);
    return true;
}

// Undoes ensureImage in reverse, at any stage of it, including when nothing was made. Detaching
// asks the server, so it is skipped once the connection is lost; size and format are reset so the
// getters report nothing.
void X11Grabber::releaseImage()
{
    if (m_shm->attached && m_display && !m_lost) {
        XShmDetach(m_display, &m_shm->info);
        XSync(m_display, False);
    }
    m_shm->attached = false;
    if (m_shm->info.shmaddr != reinterpret_cast<char*>(-1)) {
        shmdt(m_shm->info.shmaddr);
        m_shm->info.shmaddr = reinterpret_cast<char*>(-1);
    }
    if (m_shm->info.shmid >= 0) {
        shmctl(m_shm->info.shmid, IPC_RMID, nullptr);
        m_shm->info.shmid = -1;
    }
    if (m_image) {
        // The pixels belong to the segment, not to Xlib's allocator.
        m_image->data = nullptr;
        XDestroyImage(m_image);
        m_image = nullptr;
    }
    m_imageSize = 0;
    m_format = 0;
}

// Steps run in order: fetch, blacken, format code, cursor; the connection is checked last because
// the XFixes request may be the call that meets the loss. A fetch failure on a live connection
// releases the image so the next capture rebuilds it.
bool X11Grabber::capture()
{
    if (!m_initialised || !ensureImage()) {
        checkConnection();
        return false;
    }
    if (!XShmGetImage(m_display, m_root, m_image, m_x, m_y, AllPlanes)) {
        if (!checkConnection())
            return false;
        vexa::SysLog::log(LOG_ERR, "[X11Grabber] Error: Can't get image (using shared memory)!");
        releaseImage();
        return false;
    }
    const int bpp = m_image->bits_per_pixel;
    blackenUncovered(reinterpret_cast<uint8_t*>(m_image->data), m_x, m_y, m_width, m_height,
                     m_image->bytes_per_line, bpp, m_uncovered);
    m_format = pixelFormatCode(bpp, m_image->red_mask, m_image->green_mask, m_image->blue_mask);
    if (m_drawCursor)
        drawCursor();
    if (!checkConnection())
        return false;
    // Byte count of the whole image including any row padding, as the server laid it out.
    m_imageSize = m_image->bytes_per_line * m_image->height;
    return true;
}

void X11Grabber::drawCursor()
{
    // Only formats with known channel offsets get a cursor; a failed format lookup returns 0 and
    // is skipped here.
    if (m_format < 4 || m_format > 9)
        return;
    XFixesCursorImage* cursor = XFixesGetCursorImage(m_display);
    if (!cursor)
        return;
    // XFixes gives the hot spot's screen position; subtracting the hot spot and the capture origin
    // gives the cursor's top-left in the image, e.g. cursor 500,300 with hot spot 2,2 and origin
    // 100,0 gives 398,298.
    blendCursor(reinterpret_cast<uint8_t*>(m_image->data), m_width, m_height,
                m_image->bytes_per_line, m_format, cursor->pixels,
                cursor->x - cursor->xhot - m_x, cursor->y - cursor->yhot - m_y,
                cursor->width, cursor->height);
    XFree(cursor);
}

// With no image, as after any failed capture, size, format and size in bytes read as 0.
int X11Grabber::width() const { return m_image ? m_width : 0; }
int X11Grabber::height() const { return m_image ? m_height : 0; }
int X11Grabber::pixelFormat() const { return m_image ? m_format : 0; }
int X11Grabber::imageSize() const { return m_image ? m_imageSize : 0; }
// The id stays set after the segment is marked for removal in ensureImage; only releaseImage
// resets it to -1.
int X11Grabber::segmentId() const { return m_shm->info.shmid; }
const uint8_t* X11Grabber::imageData() const
{
    return m_image ? reinterpret_cast<const uint8_t*>(m_image->data) : nullptr;
}

// The arguments matter only on the first call; later calls return the existing grabber unchanged,
// even if it is uninitialised or lost.
X11Grabber* grabberInstance(int x, int y, int width, int height, bool cursor)
{
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    if (!g_instance)
        g_instance = new X11Grabber(x, y, width, height, cursor);
    return g_instance;
}

// After this, grabberInstance builds a fresh grabber with a new connection.
void releaseGrabberInstance()
{
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    delete g_instance;
    g_instance = nullptr;
}

} // namespace vexa::appstream
