#include "DeviceTag.h"

#include <cctype>
#include <cstdio>

namespace vexa {

namespace {

// A PCI tag in one spelling: separators as underscores, hex in lower case.
std::string canonical(const std::string &tag)
{
    if (tag.compare(0, 4, "pci-") != 0)
        return tag;
    std::string out = tag;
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
    return "platform-" + name.substr(at + 1) + "_" + name.substr(0, at);
}

bool DeviceTag::matches(const std::string &tag, const std::string &driPrime)
{
    return !tag.empty() && canonical(tag) == canonical(driPrime);
}

} // namespace vexa
