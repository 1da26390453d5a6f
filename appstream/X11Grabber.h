#pragma once

#include "Grabber.h"

#include <cstdint>
#include <memory>
#include <vector>

// Xlib stays out of this header: its macros break Qt's.
struct _XDisplay;
struct _XImage;

namespace vexa::appstream {

struct GrabRect {
    int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    bool empty() const { return x2 <= x1 || y2 <= y1; }
};

// Format code by bits per pixel and the red, green and blue masks; 0 (with
// the error logged) for anything we cannot hand on.
int pixelFormatCode(int bitsPerPixel, unsigned long red, unsigned long green, unsigned long blue);

// The parts of `box` that none of `monitors` covers.
std::vector<GrabRect> uncoveredRects(const GrabRect& box, const std::vector<GrabRect>& monitors);

// Zeroes the parts of a capture at (x, y) that lie in `uncovered`; only for
// whole-byte pixels.
void blackenUncovered(uint8_t* image, int x, int y, int width, int height, int bytesPerLine,
                      int bitsPerPixel, const std::vector<GrabRect>& uncovered);

// One channel of a premultiplied ARGB cursor pixel over an image channel.
inline uint8_t blendChannel(uint8_t cursor, uint8_t image, uint8_t alpha)
{
    if (alpha == 255)
        return cursor;
    return static_cast<uint8_t>(cursor + (image * (255 - alpha) + 127) / 255);
}

// Blends a cursor of premultiplied ARGB pixels (cw x ch, top-left at cx, cy
// in image coordinates) into an image of 3 or 4 bytes per pixel; the byte
// offsets of red, green and blue within a pixel follow the format code
// (4 to 9). Only the part inside the image is touched.
void blendCursor(uint8_t* image, int width, int height, int bytesPerLine, int formatCode,
                 const unsigned long* argb, int cx, int cy, int cw, int ch);

class X11Grabber : public Grabber {
public:
    X11Grabber(int x, int y, int width, int height, bool cursor);
    ~X11Grabber() override;
    X11Grabber(const X11Grabber&) = delete;
    X11Grabber& operator=(const X11Grabber&) = delete;

    int width() const override;
    int height() const override;
    int pixelFormat() const override;
    int imageSize() const override;
    const uint8_t* imageData() const override;

    bool capture();
    bool screenChanged();
    bool initialised() const { return m_initialised; }
    // Whether the connection to the X server was lost (the server ended or
    // went away): the capturer then captures nothing; a new one must be made.
    bool lost() const { return m_lost; }
    // The image segment's id, -1 while there is no image.
    int segmentId() const;

private:
    struct Shm;
    static void onConnectionLost(_XDisplay* display, void* self);
    bool checkConnection();
    bool layoutMonitors();
    bool ensureImage();
    void releaseImage();
    void drawCursor();

    int32_t m_x, m_y, m_width, m_height;
    int32_t m_imageSize = 0;
    int32_t m_format = 0;
    bool m_drawCursor;
    _XDisplay* m_display = nullptr;
    int m_screen = 0;
    unsigned long m_root = 0;
    void* m_visual = nullptr;
    int m_depth = 0;
    _XImage* m_image = nullptr;
    std::unique_ptr<Shm> m_shm;
    bool m_initialised = false;
    bool m_lost = false;
    std::vector<GrabRect> m_monitors;
    GrabRect m_box;
    std::vector<GrabRect> m_uncovered;
};

X11Grabber* grabberInstance(int x, int y, int width, int height, bool cursor);
void releaseGrabberInstance();

} // namespace vexa::appstream
