#pragma once

#include <string>

namespace vexa {

// The name of a DRM device by its position on its bus, as DRI_PRIME names a
// GPU. The manager and the display bridge both choose their GPU by it, so
// one DRI_PRIME value picks the same device in both.
class DeviceTag
{
public:
    DeviceTag() = delete;

    // "pci-%04x_%02x_%02x_%1u": domain, bus, device, function.
    static std::string pci(unsigned domain, unsigned bus, unsigned device, unsigned function);
    // For a platform or host1x device, the last element of its full name:
    // "platform-NAME", or "platform-AFTER_BEFORE" for "BEFORE@AFTER".
    static std::string platform(const std::string &fullName);

    // Whether a DRI_PRIME value names the device with this tag. A PCI device
    // may be named in either spelling in use, "pci-0000_01_00_0" or
    // "pci-0000:01:00.0", and its hex digits in either case. The value "1"
    // (any other GPU) names no device by itself; callers handle it.
    static bool matches(const std::string &tag, const std::string &driPrime);
};

} // namespace vexa
