// The tag that names a DRM device by its bus position, which DRI_PRIME
// values name it, and the device DRI_PRIME chooses.
#include "DeviceTag.h"
#include "DrmDevices.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>

#include <xf86drm.h>

using vexa::DeviceTag;
using vexa::DrmDeviceNodes;

namespace {

// The expected strings pin the PCI format: domain as four hex digits, bus and device as two each,
// and the function as one, all lower case. A platform tag keeps only the last path component and
// puts the part after "@" ahead of the name, so "gpu@ff9a0000" becomes "ff9a0000_gpu". A component
// without "@" is kept as it is, and a path without a slash still works.
TEST(DeviceTag, FormatsByBus)
{
    EXPECT_EQ(DeviceTag::pci(0, 1, 0, 0), "pci-0000_01_00_0");
    EXPECT_EQ(DeviceTag::pci(0x1, 0x3, 0x1f, 7), "pci-0001_03_1f_7");
    EXPECT_EQ(DeviceTag::pci(0xabcd, 0xef, 0x1a, 3), "pci-abcd_ef_1a_3");
    EXPECT_EQ(DeviceTag::platform("/soc/gpu"), "platform-gpu");
    EXPECT_EQ(DeviceTag::platform("/soc@0/gpu@ff9a0000"), "platform-ff9a0000_gpu");
    EXPECT_EQ(DeviceTag::platform("gpu@1"), "platform-1_gpu");
}

TEST(DeviceTag, DriPrimeInEitherSpelling)
{
    struct Case
    {
        const char *name;
        std::string tag;
        std::string driPrime;
        bool matches;
    };
    // For PCI tags, colons and a dot may stand in for underscores, even when mixed, and hex case
    // is ignored. Platform tags are compared exactly. The value "1", an empty value, an empty tag
    // and a value without the "pci-" prefix never match.
    const Case cases[] = {
        {"same spelling", "pci-0000_01_00_0", "pci-0000_01_00_0", true},
        {"colons and a dot", "pci-0000_01_00_0", "pci-0000:01:00.0", true},
        {"upper-case hex", "pci-0000_0a_1f_0", "pci-0000:0A:1F.0", true},
        {"mixed separators", "pci-0000_01_00_0", "pci-0000_01:00.0", true},
        {"another function", "pci-0000_01_00_0", "pci-0000:01:00.1", false},
        {"another bus", "pci-0000_01_00_0", "pci-0000_02_00_0", false},
        {"a platform device", "platform-ff9a0000_gpu", "platform-ff9a0000_gpu", true},
        {"a platform name is not folded", "platform-ff9a0000_gpu", "platform-FF9A0000_gpu", false},
        {"the other-GPU value names no device", "pci-0000_01_00_0", "1", false},
        {"an empty value", "pci-0000_01_00_0", "", false},
        {"a device without a tag", "", "", false},
        {"no prefix", "pci-0000_01_00_0", "0000:01:00.0", false},
    };
    // Each failure is labelled with its case name, so one bad row is easy to find.
    for (const Case &c : cases)
        EXPECT_EQ(DeviceTag::matches(c.tag, c.driPrime), c.matches) << c.name;
}

// libdrm's description of a device becomes its tag; a bus without tags
// gives none, as the manager and the bridge both read it.
TEST(DeviceTag, OfEachBusLibdrmDescribes)
{
    // The fields are domain, bus, device and function in that order, so the expected tag is
    // "pci-0001_03_1f_7".
    drmPciBusInfo pci{0x0001, 0x03, 0x1f, 7};
    drmPlatformBusInfo plain{};
    // The full name is copied into libdrm's fixed-size array, because the struct holds the text
    // itself rather than a pointer.
    std::strcpy(plain.fullname, "/soc/gpu");
    drmPlatformBusInfo at{};
    std::strcpy(at.fullname, "/soc@0/gpu@ff9a0000");
    drmHost1xBusInfo host1x{};
    // A host1x device is tagged with the "platform-" prefix, and its last path component is
    // treated like a platform one.
    std::strcpy(host1x.fullname, "/host1x@50000000/gpu@57000000");
    // Each device starts zeroed with only its bus type set, so its bus-information pointer stays
    // null until a later line sets it.
    const auto onBus = [](int bus) {
        drmDevice device{};
        device.bustype = bus;
        return device;
    };
    // The USB entry covers a bus that has no tags. The last PCI entry never gets a bus-information
    // pointer, so it covers missing bus information.
    drmDevice devices[] = {onBus(DRM_BUS_PCI), onBus(DRM_BUS_PLATFORM), onBus(DRM_BUS_PLATFORM),
                           onBus(DRM_BUS_HOST1X), onBus(DRM_BUS_USB), onBus(DRM_BUS_PCI)};
    devices[0].businfo.pci = &pci;
    devices[1].businfo.platform = &plain;
    devices[2].businfo.platform = &at;
    devices[3].businfo.host1x = &host1x;
    const char *const tags[] = {"pci-0001_03_1f_7", "platform-gpu", "platform-ff9a0000_gpu", "platform-57000000_gpu",
                                "" /* a bus without tags */, "" /* no bus information */};
    for (size_t i = 0; i < std::size(devices); ++i)
        EXPECT_EQ(vexa::DrmDevices::tagOf(&devices[i]), tags[i]) << i;
    // The cast gives nullptr the drmDevice pointer type. A null device yields an empty tag.
    EXPECT_EQ(vexa::DrmDevices::tagOf(static_cast<const drmDevice *>(nullptr)), "");
}

// The device whose render node DRI_PRIME chooses, for the manager (Keep)
// and the display bridge (Choose), which differ only when the device in use
// has no tag.
TEST(DeviceTag, DriPrimeChoosesATaggedDeviceWithARenderNode)
{
    // The node numbers come from the tag length, so every device built here gets the same paths.
    // Passing render as false leaves the render path empty, which marks a device without a render
    // node.
    const auto gpu = [](const std::string &tag, bool render = true) {
        const std::string n = std::to_string(tag.size());
        return DrmDeviceNodes{tag, "/dev/dri/card" + n, render ? "/dev/dri/renderD" + n : std::string()};
    };
    // This device has nodes but an empty tag, so DRI_PRIME can never name it.
    const DrmDeviceNodes untagged{"", "/dev/dri/card9", "/dev/dri/renderD137"};
    const std::vector<DrmDeviceNodes> one{gpu("pci-0000_00_02_0")};
    const std::vector<DrmDeviceNodes> two{gpu("pci-0000_00_02_0"), gpu("pci-0000_01_00_0", false),
                                          gpu("pci-0000_02_00_0")};
    const std::vector<DrmDeviceNodes> untaggedFirst{gpu("pci-0000_00_02_0"), untagged, gpu("pci-0000_02_00_0")};
    const std::vector<DrmDeviceNodes> untaggedOnly{gpu("pci-0000_00_02_0"), untagged};
    using U = DeviceTag::UntaggedCurrent;
    struct Case
    {
        const char *name;
        const std::vector<DrmDeviceNodes> &devices;
        std::string current;
        const char *driPrime;
        // Each expected value is an index into devices, or -1 when the choice stays with the
        // device in use.
        int keep, choose; // the choice with U::Keep, with U::Choose
    };
    // Tracing "1" on two with the first device in use: index 1 has no render node, so the choice
    // is index 2. From the last device the scan wraps round to index 0. When the device in use has
    // no tag, Keep always gives -1. Choose still resolves "1" and tags, and "1" picks index 0
    // there.
    const Case cases[] = {
        {"unset: the device in use", two, "pci-0000_00_02_0", nullptr, -1, -1},
        {"1 with one GPU: the device in use", one, "pci-0000_00_02_0", "1", -1, -1},
        {"1: the first other with a render node", two, "pci-0000_00_02_0", "1", 2, 2},
        {"1 from the last GPU: the first", two, "pci-0000_02_00_0", "1", 0, 0},
        {"by tag", two, "pci-0000_00_02_0", "pci-0000_02_00_0", 2, 2},
        {"by tag in the colon spelling", two, "pci-0000_00_02_0", "pci-0000:02:00.0", 2, 2},
        {"by tag of a device without a render node", two, "pci-0000_00_02_0", "pci-0000_01_00_0", -1, -1},
        {"by a tag no device has", two, "pci-0000_00_02_0", "pci-0000_09_00_0", -1, -1},
        {"empty", two, "pci-0000_00_02_0", "", -1, -1},
        {"1 passes over a device without a tag", untaggedFirst, "pci-0000_00_02_0", "1", 2, 2},
        {"1 with only an untagged other: the device in use", untaggedOnly, "pci-0000_00_02_0", "1", -1, -1},
        {"device in use untagged, 1", two, "", "1", -1, 0},
        {"device in use untagged, by tag", two, "", "pci-0000_02_00_0", -1, 2},
        {"device in use untagged, unset", two, "", nullptr, -1, -1},
    };
    // Every case runs in both modes, so rows where Keep and Choose agree also check that the modes
    // agree.
    for (const Case &c : cases) {
        EXPECT_EQ(DeviceTag::primeChoice(c.devices, c.current, c.driPrime, U::Keep), c.keep) << c.name;
        EXPECT_EQ(DeviceTag::primeChoice(c.devices, c.current, c.driPrime, U::Choose), c.choose) << c.name;
    }
}

} // namespace
