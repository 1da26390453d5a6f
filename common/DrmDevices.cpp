/*
 * Asks libdrm for the host's DRM devices, names each by its DeviceTag, and opens their nodes.
 * tagOf(device) maps libdrm's bus information to DeviceTag::pci() or DeviceTag::platform().
 * tagOf(fd) and list() fetch libdrm's descriptions, pass them through tagOf(device) and free them
 * before returning.
 */
#include "DrmDevices.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <xf86drm.h>

namespace vexa {

std::string DrmDevices::tagOf(const _drmDevice *device)
{
    // A bus whose information pointer is null also gives "".
    if (!device)
        return std::string();
    switch (device->bustype) {
    case DRM_BUS_PCI:
        if (const drmPciBusInfo *pci = device->businfo.pci)
            return DeviceTag::pci(pci->domain, pci->bus, pci->dev, pci->func);
        break;
    case DRM_BUS_PLATFORM:
        if (device->businfo.platform)
            return DeviceTag::platform(device->businfo.platform->fullname);
        break;
    case DRM_BUS_HOST1X:
        if (device->businfo.host1x)
            return DeviceTag::platform(device->businfo.host1x->fullname);
        break;
    default:
        break;
    }
    return std::string();
}

std::string DrmDevices::tagOf(int fd)
{
    drmDevicePtr device = nullptr;
    // A nonzero result or a null device means libdrm cannot describe `fd`, and nothing was
    // allocated to free.
    if (drmGetDevice2(fd, 0, &device) != 0 || !device)
        return std::string();
    const std::string tag = tagOf(device);
    // The tag is copied out before the description is freed.
    drmFreeDevice(&device);
    return tag;
}

std::vector<DrmDeviceNodes> DrmDevices::list()
{
    drmDevicePtr devices[kMaxDevices] = {};
    // The count is of all devices, also those that did not fit.
    const int count = drmGetDevices2(0, devices, kMaxDevices);
    // Only the first kMaxDevices entries were filled: with 40 devices, 32 are listed. A negative
    // error result lists none.
    const int listed = count < kMaxDevices ? count : kMaxDevices;
    std::vector<DrmDeviceNodes> out;
    for (int i = 0; i < listed; ++i) {
        DrmDeviceNodes nodes;
        nodes.tag = tagOf(devices[i]);
        // available_nodes is a bit mask indexed by node type; a node the device lacks leaves its
        // path "".
        if (devices[i]->available_nodes & (1 << DRM_NODE_PRIMARY))
            nodes.primaryNode = devices[i]->nodes[DRM_NODE_PRIMARY];
        if (devices[i]->available_nodes & (1 << DRM_NODE_RENDER))
            nodes.renderNode = devices[i]->nodes[DRM_NODE_RENDER];
        out.push_back(nodes);
    }
    // Only the filled entries are freed, and nothing is freed when none were listed.
    if (listed > 0)
        drmFreeDevices(devices, listed);
    return out;
}

int DrmDevices::openNode(const std::string &path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // Only EINVAL triggers the retry; any other failure returns -1 with its errno.
    if (fd < 0 && errno == EINVAL) {
        fd = ::open(path.c_str(), O_RDWR);
        if (fd >= 0)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return fd;
}

} // namespace vexa
