#pragma once

#include <cstddef>

// The PCI device ids of the Mesa driver families that decide how the
// container may draw on a host GPU. The lists are written out here rather
// than taken from the build host's headers, so every build answers alike.
namespace vexa::manager::GpuIds {

enum class List {
    // Intel: the i915 classic driver's devices, the i965 driver's and Iris's.
    LegacyIntel,
    I965,
    Iris,
    // AMD: R600 to Northern Islands, Southern and Sea Islands, and the
    // families after them up to Navi 14.
    AmdR600,
    AmdSouthernSeaIslands,
    AmdVolcanicToNavi,
};

struct IdTable
{
    const int *ids;
    std::size_t count;
};

// The ids of one list, in the order they are searched.
IdTable table(List list);

bool isLegacyIntel(int deviceId);
bool isI965(int deviceId);
bool isIris(int deviceId);
// In any of the three AMD lists.
bool isAmd(int deviceId);

} // namespace vexa::manager::GpuIds
