#pragma once

#include "vexa/graphics/Rect.h"

#include <cstdint>
#include <string>

namespace vexa::appstream {
namespace graphics {

// One frame buffer the display-control library reports. Only the buffer and
// its five numbers ever reach the frame-buffer server; the rectangles are kept
// because the strategies may group by them.
struct Layer
{
    std::string name;
    uint32_t buffer = 0;
    int rwidth = 0;
    int rheight = 0;
    int stride = 0;
    int bpp = 0;
    Rect screen;
    Rect crop;
    Rect r3;
    Rect r4;
    Rect r5;
    Rect r6;
    float alpha = 1.0f;
};

} // namespace graphics
} // namespace vexa::appstream
