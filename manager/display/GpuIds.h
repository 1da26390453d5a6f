#pragma once

// The PCI device ids of the Mesa driver families that decide how the
// container may draw on a host GPU.
namespace GpuIds {

// Intel: the i915 classic driver's devices, the i965 driver's and Iris's.
bool isLegacyIntel(int deviceId);
bool isI965(int deviceId);
bool isIris(int deviceId);
// AMD: R600 to Northern Islands, Southern Islands to Sea Islands, and the
// families after them up to Navi 14.
bool isAmd(int deviceId);

} // namespace GpuIds
