#pragma once

#include "DeviceTag.h"

#include <string>
#include <vector>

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

// The primary node to open, given the devices, the tag of the device the X
// server handed us and DRI_PRIME (null when unset): that of the device
// DRI_PRIME chooses (DeviceTag::primeChoice, also when the X server's device
// has no tag), else of the X server's; "/dev/dri/card0" when the device has
// no primary node or no tag.
std::string chooseDrmPrimaryNode(const std::vector<vexa::DrmDeviceNodes>& devices,
                                 const std::string& currentTag, const char* driPrime);

} // namespace vexa::appstream
