#pragma once

#include <string>

namespace vexa::appstream {
namespace graphics {

// A window the display-control library reports; the six geometry values are
// passed on to the virtual display in the order they came.
struct WindowRecord
{
    std::string name;
    int id = 0;
    int g1 = 0;
    int g2 = 0;
    int g3 = 0;
    int g4 = 0;
    int g5 = 0;
    int g6 = 0;
};

} // namespace graphics
} // namespace vexa::appstream
