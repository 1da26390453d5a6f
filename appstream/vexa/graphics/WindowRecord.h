#pragma once

#include "wire/ControlRecords.h"

#include <string>

namespace vexa::appstream {
namespace graphics {

// A window the display-control library reports: its display's id and
// geometry.
struct WindowRecord
{
    std::string name;
    int id = 0;
    wire::DisplayGeometry geometry;
};

} // namespace graphics
} // namespace vexa::appstream
