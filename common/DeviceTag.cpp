/*
 * Builds the bus-position tags that name DRM devices and decides which device a DRI_PRIME value
 * picks. pci() and platform() make tags from bus coordinates or a full name. matches() compares a
 * tag with DRI_PRIME after canonical() brings both PCI spellings to one. primeChoice() walks the
 * list with matches(), or with plain inequality for "1".
 */
#include "DeviceTag.h"

#include <cctype>
#include <cstdio>

namespace vexa {

namespace {

// A PCI tag in one spelling: separators as underscores, hex in lower case.
std::string canonical(const std::string &tag)
{
    // A tag that is not PCI is compared exactly as it stands, with its case and separators.
    if (tag.compare(0, 4, "pci-") != 0)
        return tag;
    std::string out = tag;
    // Starting at 4 leaves the "pci-" prefix as it is: "pci-0000:0A:00.0" becomes
    // "pci-0000_0a_00_0".
    for (size_t i = 4; i < out.size(); ++i) {
        if (out[i] == ':' || out[i] == '.')
            out[i] = '_';
        else
            out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
    }
    return out;
}

} // namespace

std::string DeviceTag::pci(unsigned domain, unsigned bus, unsigned device, unsigned function)
{
    char tag[64];
    // Domain 0, bus 1, device 0, function 0 gives "pci-0000_01_00_0".
    std::snprintf(tag, sizeof tag, "pci-%04x_%02x_%02x_%1u", domain, bus, device, function);
    return tag;
}

std::string DeviceTag::platform(const std::string &fullName)
{
    const size_t slash = fullName.rfind('/');
    const std::string name = slash == std::string::npos ? fullName : fullName.substr(slash + 1);
    const size_t at = name.find('@');
    if (at == std::string::npos)
        return "platform-" + name;
    // "a/b@c" gives "platform-c_b".
    return "platform-" + name.substr(at + 1) + "_" + name.substr(0, at);
}

bool DeviceTag::matches(const std::string &tag, const std::string &driPrime)
{
    // An empty tag never matches, not even an empty value.
    return !tag.empty() && canonical(tag) == canonical(driPrime);
}

int DeviceTag::primeChoice(const std::vector<DrmDeviceNodes> &devices, const std::string &current,
                           const char *driPrime, UntaggedCurrent untagged)
{
    // With Choose and an empty `current`, "1" takes the first tagged device, since any tag differs
    // from "".
    if (!driPrime || (current.empty() && untagged == UntaggedCurrent::Keep))
        return -1;
    const std::string prime = driPrime;
    for (size_t i = 0; i < devices.size(); ++i) {
        const DrmDeviceNodes &device = devices[i];
        if (device.renderNode.empty() || device.tag.empty())
            continue;
        if (prime == "1" ? device.tag != current : matches(device.tag, prime))
            return static_cast<int>(i);
    }
    return -1;
}

} // namespace vexa
