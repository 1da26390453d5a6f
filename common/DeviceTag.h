#pragma once

#include <string>
#include <vector>

namespace vexa {

// What the choice of a DRM device knows of one device libdrm lists
// (DrmDevices::list()).
struct DrmDeviceNodes
{
    std::string tag;         // the device's DeviceTag; "" on a bus that has none
    std::string primaryNode; // "" when the device offers none
    std::string renderNode;  // "" when the device offers none
};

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

    // What the choice does when the device in use has no tag. The manager's
    // GPU probe keeps it; the display bridge still takes the device
    // DRI_PRIME names, or with "1" the first other device that has a tag.
    enum class UntaggedCurrent { Keep, Choose };

    // The device whose render node DRI_PRIME (null when unset) chooses in
    // place of the one in use, whose tag is `current`: its index in
    // `devices`, or -1 to keep the device in use. Only a device with a
    // render node and a tag is chosen: "1" takes the first whose tag differs
    // from `current`, any other value the first it matches(). A device
    // without a tag is never chosen, as "1" neither: it cannot be found
    // again by its tag, so the bridge would open no node of it and the
    // manager would learn neither its vendor nor its node numbers.
    static int primeChoice(const std::vector<DrmDeviceNodes> &devices, const std::string &current,
                           const char *driPrime, UntaggedCurrent untagged);
};

} // namespace vexa
