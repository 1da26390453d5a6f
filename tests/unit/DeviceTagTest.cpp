// The tag that names a DRM device by its bus position, and which DRI_PRIME
// values name it.
#include "DeviceTag.h"

#include <gtest/gtest.h>

using vexa::DeviceTag;

namespace {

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
    for (const Case &c : cases)
        EXPECT_EQ(DeviceTag::matches(c.tag, c.driPrime), c.matches) << c.name;
}

} // namespace
