#pragma once

#include "DeviceTag.h"

#include <functional>
#include <string>
#include <vector>

namespace vexa::manager {

// The GPU the desktop's X server renders with, found through DRI3 and
// libdrm, and what the manager asks about it. Every answer is cached for
// the life of the process; without an X display, or on an X server without
// DRI3, every probe fails and the answers are "not known" or false.
class GpuInfo
{
public:
    GpuInfo() = delete;

    // The GpuVendor of the X server's device; -1 when it cannot be found.
    static int getGpuVendorFromDrm();
    static bool preferI965();
    static bool swrastMode();
    static bool isIntelIrisGpu();
    static bool couldUsesDrmMode();
    // Primary major, primary minor, render major, render minor.
    static bool getDrmDeviceNodeNumber(int *primaryMajor, int *primaryMinor, int *renderMajor, int *renderMinor);

    static int gpuVendorFromPciId(int vendorId);
    // Whether the container may draw on the DRM device of these PCI ids.
    static bool drmModeUsable(int vendorId, int deviceId, bool maliPresent);
    // The four node numbers of the device with this tag, -1 for those not
    // found; nodeNumber gives a node path's major and minor, false when it
    // cannot be read.
    static std::vector<int> nodeNumbers(const std::vector<vexa::DrmDeviceNodes> &devices, const std::string &tag,
                                        const std::function<bool(const std::string &, int *, int *)> &nodeNumber);
};

} // namespace vexa::manager
