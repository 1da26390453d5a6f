#pragma once

#include <string>
#include <vector>

struct _drmDevice;

namespace vexa::appstream {

// Descriptor of the host's DRM device, chosen once and kept for the process;
// negative when none could be opened.
int openDrmDevice();
// A dma-buf descriptor for a GEM name of that device, or -1; the caller closes it.
int bufferNameToFd(unsigned int name);
// The size in bytes of the buffer with that GEM name, or -1.
long long bufferNameSize(unsigned int name);
// 0 when the display server authenticated the magic, else -1.
int authenticateDrmMagic(unsigned int magic);

// What the device choice needs to know of one DRM device.
struct DrmNodeInfo {
    std::string tag;
    std::string primary; // empty without a primary node
    std::string render;  // empty without a render node
};

// The device's tag (DeviceTag, as the manager writes it); empty when no tag
// can be made.
std::string drmDeviceTag(const _drmDevice* device);

// The primary node to open, given the devices, the tag of the device the X
// server handed us and DRI_PRIME (null when unset).
std::string chooseDrmPrimaryNode(const std::vector<DrmNodeInfo>& devices,
                                 const std::string& currentTag, const char* driPrime);

} // namespace vexa::appstream
