#pragma once

#include "DeviceTag.h"

#include <string>
#include <vector>

struct _drmDevice;

namespace vexa {

// The host's DRM devices as libdrm lists them, each named by its DeviceTag:
// what the manager's GPU probe and the display bridge's device both choose
// from.
class DrmDevices
{
public:
    DrmDevices() = delete;

    // The most devices listed.
    static constexpr int kMaxDevices = 32;

    // The tag of a device libdrm describes: a PCI, platform or host1x
    // device has one, any other bus "" (as a null device).
    static std::string tagOf(const _drmDevice *device);
    // The tag of the device `fd` is open on; "" when libdrm cannot tell.
    static std::string tagOf(int fd);
    // The devices, in libdrm's order, at most kMaxDevices of them.
    static std::vector<DrmDeviceNodes> list();
    // Opens a node read-write and close-on-exec (a kernel that refuses
    // O_CLOEXEC with EINVAL is asked without it, the flag set after): the
    // descriptor, or -1 with errno.
    static int openNode(const std::string &path);
};

} // namespace vexa
