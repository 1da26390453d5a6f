#pragma once

#include <cstdint>

namespace vexa::appstream {

// A rectangle as the display-control library and the input platform pass it:
// edges, not an origin and a size.
struct Rect
{
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};

} // namespace vexa::appstream
