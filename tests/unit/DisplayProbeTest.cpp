// The display-type, GPU, CPU and display-size decisions over host facts of
// hosts this machine is not: cpuinfo and lscpu texts, /proc/fb, PCI
// devices, DRM device lists, kernel configuration, screen sizes.

#include "display/DisplayProbe.h"
#include "display/DisplaySizeManager.h"
#include "display/GpuIds.h"
#include "display/GpuInfo.h"

#include "SyslogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

using namespace vexa::manager;

namespace {

using DisplayProbe::DisplayHost;
using DisplayProbe::PciDevice;
using DisplayProbe::PciScan;

// Full 24-bit PCI class values (class, subclass, programming interface); the vendor cases below
// expect 0x030000, 0x038000 and 0x030200 to count as display devices and kEthernet not to, even
// for a known GPU vendor.
const quint32 kVga = 0x030000;
const quint32 kDisplayOther = 0x038000;
const quint32 kEthernet = 0x020000;

// Wraps devices in a scan marked as read; the cases use a default-constructed PciScan() where the
// bus could not be read, and expect -1 or no model from it.
PciScan scanOf(QVector<PciDevice> devices)
{
    PciScan scan;
    scan.ok = true;
    scan.devices = std::move(devices);
    return scan;
}

// One PCI device with VGA class by default; a null name leaves that QString empty, so a case can
// have a device judged by its ids alone, by its vendor name, or by its device name when no vendor
// name is set.
PciDevice pci(quint16 vendor, quint16 device, quint32 cls = kVga, const char *vendorName = nullptr,
              const char *deviceName = nullptr)
{
    PciDevice d;
    d.vendorId = vendor;
    d.deviceId = device;
    d.deviceClass = cls;
    if (vendorName)
        d.vendorName = QString::fromUtf8(vendorName);
    if (deviceName)
        d.deviceName = QString::fromUtf8(deviceName);
    return d;
}

// The answer follows the order of the rules, not of the lines: zxdrmfb yields 8 whether it comes
// before or after virtiodrmfb, and mtgpudrmfb yields 13 over smifbdrmfb. Matching ignores case, an
// empty text stands for a missing /proc/fb, and -1 is the answer when no rule matches.
TEST(GpuVendor, ProcFbTakesTheLastMatchingRule)
{
    struct Case
    {
        const char *name;
        QByteArray procFb;
        int vendor;
    } cases[] = {
        {"no /proc/fb", QByteArray(), -1},
        {"nothing known", "0 EFI VGA\n", -1},
        {"virtio and zx: zx wins", "0 virtiodrmfb\n1 zxdrmfb\n", 8},
        {"zx before virtio: zx still wins", "0 zxdrmfb\n1 virtiodrmfb\n", 8},
        {"case-insensitive", "0 MWV206DRMFB\n", 6},
        {"csmicro", "0 csmicrodrmfb\n", 4},
        {"qxl", "0 qxldrmfb\n", 7},
        {"moore threads over smi", "0 smifbdrmfb\n1 mtgpudrmfb\n", 13},
        {"rxview", "0 rxviewdrmfb\n", 12},
    };
    // Streaming the case name into each expectation makes a failure report say which case broke;
    // the other tables here do the same.
    for (const Case &c : cases)
        EXPECT_EQ(DisplayProbe::gpuVendorFromProcFb(c.procFb), c.vendor) << c.name;
}

// Devices are taken in scan order: a non-display class is skipped even for a known vendor id, and
// a display device that neither its id nor its names can place is passed over for the next one.
// For an unknown id the vendor name is consulted when set and the device name only otherwise, so
// "Acme" hides an NVIDIA device name. ATI counts only as a word, so "Corporation" does not match.
TEST(GpuVendor, PciScanJudgesTheFirstDisplayDeviceThatCanBeJudged)
{
    struct Case
    {
        const char *name;
        PciScan scan;
        int vendor;
    } cases[] = {
        {"bus unreadable", PciScan(), -1},
        {"no display device", scanOf({pci(0x8086, 0x1234, kEthernet)}), -1},
        {"intel by id", scanOf({pci(0x8086, 0x9A49)}), 3},
        {"other display class counts", scanOf({pci(0x10DE, 0x1C82, kDisplayOther)}), 0},
        {"3D controller class counts", scanOf({pci(0x1002, 0x67DF, 0x030200)}), 1},
        {"ethernet of a known vendor skipped", scanOf({pci(0x8086, 0x1, kEthernet), pci(0x1ED5, 0x0200)}), 13},
        {"unknown vendor judged by vendor name",
         scanOf({pci(0x1234, 0x1111, kVga, "Advanced Micro Devices, Inc. [AMD/ATI]")}), 1},
        {"a corporation is not ATI", scanOf({pci(0x0014, 0x7A06, kVga, "Loongson Technology Corporation Limited")}),
         -1},
        {"device name ATI as a word", scanOf({pci(0x1234, 0x1111, kVga, nullptr, "ATI Radeon")}), 1},
        {"vendor name wins over device name", scanOf({pci(0x1234, 0x1111, kVga, "Acme", "NVIDIA thing")}), -1},
        {"no vendor name: device name", scanOf({pci(0x1234, 0x1111, kVga, nullptr, "ZX-E C-960")}), 8},
        {"unjudged device skipped", scanOf({pci(0x1234, 0x1111), pci(0x1DB7, 0xDC22)}), 9},
        {"first judged wins", scanOf({pci(0x10DE, 0x1), pci(0x8086, 0x2)}), 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DisplayProbe::gpuVendorFromPci(c.scan), c.vendor) << c.name;
}

// gpuModel gets the vendor and a callback that performs the PCI scan, so the bus is read only when
// the model depends on it. Per these cases vendor 3 answers 4 without a scan, an unknown vendor
// answers -1, and vendor 6 answers 0 for device 0x7200 but 4 for another device; no display device
// or an unreadable bus gives -1.
TEST(GpuModel, KnownVendorsAreToldApartByTheirPciIds)
{
    struct Case
    {
        const char *name;
        int vendor;
        PciScan scan;
        int model;
    } cases[] = {
        {"JJM 7200", 6, scanOf({pci(0x0731, 0x7200)}), 0},
        {"GP101", 4, scanOf({pci(0x0709, 0x0001)}), 1},
        {"Phytium X100", 9, scanOf({pci(0x1DB7, 0xDC22)}), 2},
        {"Xindong", 10, scanOf({pci(0x1EC8, 0x1EB8)}), 3},
        {"JJM other device", 6, scanOf({pci(0x0731, 0x9100)}), 4},
        {"no display device", 6, scanOf({pci(0x0731, 0x7200, kEthernet)}), -1},
        {"bus unreadable", 6, PciScan(), -1},
        {"intel: any model", 3, PciScan(), 4},
        {"unknown vendor", -1, scanOf({pci(0x0731, 0x7200)}), -1},
    };
    for (const Case &c : cases) {
        bool scanned = false;
        // The callback records that it ran, so the test can see which vendors trigger a scan.
        const int model = DisplayProbe::gpuModel(c.vendor, [&] {
            scanned = true;
            return c.scan;
        });
        EXPECT_EQ(model, c.model) << c.name;
        // Exactly vendors 4, 6, 9 and 10 must call the scan; any other vendor, the unknown -1
        // included, must answer without touching the bus.
        EXPECT_EQ(scanned, c.vendor == 4 || c.vendor == 6 || c.vendor == 9 || c.vendor == 10) << c.name;
    }
}

// The loop repeats the order a caller uses: cpuinfo lines first, and only on -1 the core count
// with lscpu. Six cores give 6 with an empty lscpu text; eight cores need lscpu to name
// Cortex-A76, giving 7 when Cortex-A55 is listed too and 8 otherwise, and -1 when lscpu names
// neither or never finishes.
TEST(CpuType, CpuinfoLinesThenCoreCountAndLscpu)
{
    // Six "processor<tab>: n" lines, the form cpuCoreCounts counts, as the check at the end of
    // this test shows.
    const QByteArray six = "processor\t: 0\nprocessor\t: 1\nprocessor\t: 2\nprocessor\t: 3\nprocessor\t: 4\n"
                           "processor\t: 5\n";
    const QByteArray eight = six + "processor\t: 6\nprocessor\t: 7\n";
    // Both "Phytium FT-2000/4" and "ft2000a 4-core" map to 1; when several lines name known CPUs
    // the first one decides, so a PANGU Hardware line ahead of an FT1500a model name gives 9.
    struct Case
    {
        const char *name;
        QByteArray cpuinfo;
        const char *lscpu; // null: lscpu did not finish
        int type;
    } cases[] = {
        {"FT1500a", "model name\t: FT1500a\n", "", 0},
        {"FT-2000", "model name\t: Phytium FT-2000/4\n", "", 1},
        {"FT2000A 4-Core", "model name\t: ft2000a 4-core\n", "", 1},
        {"D2000", "model name\t: Phytium,D2000/8\n", "", 2},
        {"Kunpeng", "Hardware\t: Huawei Kunpeng 920\n", "", 3},
        {"Kirin990", "Hardware\t: HUAWEI Kirin990\n", "", 4},
        {"Kirin 9006C", "Hardware\t: Kirin 9006C\n", "", 5},
        {"Pangu", "Hardware\t: PANGU M900\n", "", 9},
        {"first matching line decides", "Hardware\t: PANGU M900\nmodel name\t: FT1500a\n", "", 9},
        {"six cores", six, "", 6},
        {"eight cores, A55 and A76", eight, "Model name: Cortex-A55\nModel name: Cortex-A76\n", 7},
        {"eight cores, A76", eight, "Model name: Cortex-A76\n", 8},
        {"eight cores, nothing known", eight, "Model name: Cortex-A72\n", -1},
        {"eight cores, lscpu hangs", eight, nullptr, -1},
        {"x86, four cores", "processor\t: 0\nmodel name\t: Intel(R) Xeon(R)\nprocessor\t: 1\n", "", -1},
    };
    for (const Case &c : cases) {
        int type = DisplayProbe::cpuTypeFromCpuinfo(c.cpuinfo);
        if (type == -1)
            type = DisplayProbe::rkSeriesCpu(DisplayProbe::cpuCoreCounts(c.cpuinfo), [&](QByteArray *out) {
                if (!c.lscpu)
                    return false;
                *out = c.lscpu;
                return true;
            });
        EXPECT_EQ(type, c.type) << c.name;
    }
    // Only lines of exactly "processor<tab>: number" count: the space before the first colon and
    // the trailing ": 3" on the third line leave just the second, so 1.
    EXPECT_EQ(DisplayProbe::cpuCoreCounts("processor : 0\nprocessor\t: 1\nprocessor\t: 2 : 3\n"), 1);
}

// isFt1500ByCpuinfo looks only at "model name" lines, matching without regard to case, and logs a
// detection at info level, or at error level a failed read, which an empty text stands for.
TEST(CpuType, Ft1500Tests)
{
    {
        // Kept in its own block so the expected lines come from the single call inside it.
        SyslogCapture info(LOG_INFO);
        EXPECT_TRUE(DisplayProbe::isFt1500ByCpuinfo("processor\t: 0\nmodel name\t: phytium ft-1500a\n"));
        EXPECT_EQ(info.lines(), std::vector<std::string>{"DisplayTypeManager: CPU type FT1500a detected."});
    }
    EXPECT_FALSE(DisplayProbe::isFt1500ByCpuinfo("Hardware\t: FT1500a\n")); // not a model name line
    {
        SyslogCapture err(LOG_ERR);
        EXPECT_FALSE(DisplayProbe::isFt1500ByCpuinfo(QByteArray()));
        EXPECT_EQ(err.lines(), std::vector<std::string>{"DisplayTypeManager: Failed to read cpuinfo."});
    }

    // readLscpuPhytium reads a stream line by line, joining lines without their newlines, stopping
    // at the first empty line or the end, and keeping at most 1024 bytes: 3000 x's come back as
    // 1024.
    struct Case
    {
        const char *name;
        std::string output;
        QByteArray collected;
    } cases[] = {
        {"lines joined", "Vendor ID: Phytium\nModel name: FT-1500A\n", "Vendor ID: PhytiumModel name: FT-1500A"},
        {"stops at an empty line", "a\n\nb\n", "a"},
        {"nothing", "", ""},
        {"long output is cut at the room", std::string(3000, 'x') + "\n", QByteArray(1024, 'x')},
    };
    for (const Case &c : cases) {
        // fmemopen reads straight from the string's buffer; the const_cast only meets its char*
        // parameter, and mode "r" does not write through it.
        std::FILE *stream = fmemopen(const_cast<char *>(c.output.data()), c.output.size(), "r");
        // fmemopen may refuse a size of zero, so the empty case reads from a one-byte buffer
        // fmemopen allocates itself, and expects nothing collected.
        if (c.output.empty())
            stream = fmemopen(nullptr, 1, "r");
        // ASSERT ends the test here, so a null stream never reaches readLscpuPhytium or fclose.
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(DisplayProbe::readLscpuPhytium(stream), c.collected) << c.name;
        std::fclose(stream);
    }
    // lscpu's whole output, filtered as "grep -i Phytium" filters it.
    EXPECT_EQ(DisplayProbe::lscpuPhytium("Architecture: aarch64\nVendor ID: PHYTIUM\nModel name: FT-1500A\n"
                                         "BIOS Model name: phytium ft1500\n"),
              "Vendor ID: PHYTIUMBIOS Model name: phytium ft1500");
    // With no line containing phytium in any case nothing is kept; lines that do contain it,
    // PHYTIUM or phytium alike, are joined without newlines as in the check above.
    EXPECT_EQ(DisplayProbe::lscpuPhytium("Model name: Intel(R) Xeon(R)\n"), "");
    EXPECT_EQ(DisplayProbe::lscpuPhytium(""), "");
    // The 1024-byte cap applies to the matching text itself: a 3000-character line ending in
    // phytium comes back as its first 1024 x's.
    EXPECT_EQ(DisplayProbe::lscpuPhytium(QByteArray(3000, 'x') + "phytium\n"), QByteArray(1024, 'x'));

    // This capture stays open to the end of the test: isFt1500ByLscpuText logs every text it
    // checks at debug level, whether it matches or not.
    SyslogCapture debug(LOG_DEBUG);
    // ft1500a matches in lower case, while FT-2000 does not match.
    EXPECT_TRUE(DisplayProbe::isFt1500ByLscpuText("Model name: ft1500a"));
    EXPECT_FALSE(DisplayProbe::isFt1500ByLscpuText("Model name: FT-2000"));
    EXPECT_EQ(debug.lines(),
              (std::vector<std::string>{"FT1500 CHECK result=Model name: ft1500a",
                                        "FT1500 CHECK result=Model name: FT-2000"}));
}

// Only an uncommented line setting CONFIG_NO_GPU_AUTHENTICATION to y counts; a commented line, =n
// or an empty text gives false.
TEST(DisplayType, KernelConfigAndNamedTypes)
{
    EXPECT_TRUE(DisplayProbe::kernelHasNoGpuAuthentication("# x\nCONFIG_NO_GPU_AUTHENTICATION=y\n"));
    EXPECT_FALSE(DisplayProbe::kernelHasNoGpuAuthentication("# CONFIG_NO_GPU_AUTHENTICATION=y\n"));
    EXPECT_FALSE(DisplayProbe::kernelHasNoGpuAuthentication("CONFIG_NO_GPU_AUTHENTICATION=n\n"));
    EXPECT_FALSE(DisplayProbe::kernelHasNoGpuAuthentication(QByteArray()));

    // In the numbering of the decision test below (Drm 0, Sw 1, Emugl 2), gralloc "drm" and
    // "intel" give Drm, "dri" Sw and "goldfish" Emugl; any other name, empty included, gives -1.
    for (auto c : {std::make_pair("drm", 0), {"intel", 0}, {"goldfish", 2}, {"dri", 1}, {"emugl", -1}, {"", -1}})
        EXPECT_EQ(DisplayProbe::displayTypeFromGralloc(QLatin1String(c.first)), c.second) << c.first;
    // Setting names are the type names themselves, "drm", "sw" and "emugl"; "goldfish" is only a
    // gralloc name and gives -1 here.
    for (auto c : {std::make_pair("drm", 0), {"emugl", 2}, {"sw", 1}, {"goldfish", -1}, {"", -1}})
        EXPECT_EQ(DisplayProbe::displayTypeFromSetting(QLatin1String(c.first)), c.second) << c.first;

    // Out-of-range values fall back to a fixed name: "unknown" for a display type, "UNKNOWN" for a
    // vendor or CPU type, and an empty string for GPU model 4, the answer gpuModel gives for an
    // unlisted device.
    EXPECT_EQ(DisplayProbe::displayTypeName(-1), "unknown");
    EXPECT_EQ(DisplayProbe::displayTypeName(3), "unknown");
    EXPECT_EQ(DisplayProbe::gpuVendorName(13), "MooreThreads");
    EXPECT_EQ(DisplayProbe::gpuVendorName(14), "UNKNOWN");
    EXPECT_EQ(DisplayProbe::gpuModelName(3), "XINDONG_1eb8");
    EXPECT_EQ(DisplayProbe::gpuModelName(4), "");
    EXPECT_EQ(DisplayProbe::cpuTypeName(13), "ZHAOXIN");
    EXPECT_EQ(DisplayProbe::cpuTypeName(-1), "UNKNOWN");
}

TEST(DisplayType, DecisionOverContainerSettingAndHost)
{
    enum { None = -1, Drm = 0, Sw = 1, Emugl = 2 };
    // container is a type already taken from the container (the first case names intel gralloc)
    // and setting the chosen type; the remaining inputs fill DisplayHost. type is what
    // decideDisplayType picks, accessible what accessibleDisplayTypes offers.
    struct Case
    {
        const char *name;
        int container, setting, vendor;
        bool drm, noAuth, drmMode, ft1500;
        int type;
        QList<int> accessible;
    } cases[] = {
        {"container says intel gralloc", Drm, Emugl, 3, false, false, false, false, Drm, {}},
        {"setting sw is never honoured", None, Sw, 3, true, true, false, false, Drm, {Emugl, Drm}},
        {"setting emugl honoured", None, Emugl, 3, true, true, false, false, Emugl, {Emugl, Drm}},
        {"setting drm not offered", None, Drm, 0, true, true, true, false, Emugl, {Emugl}},
        {"intel, DRM, neither auth nor drm mode", None, None, 3, true, false, false, false, Emugl, {Emugl}},
        {"intel, DRM, drm mode", None, None, 3, true, false, true, false, Drm, {Emugl, Drm}},
        {"AMD, DRM, no auth, FT1500", None, None, 1, true, true, false, true, Emugl, {Emugl}},
        {"intel without DRM", None, None, 3, false, false, true, false, None, {}},
        {"JJM without DRM", None, None, 6, false, false, false, false, Emugl, {Emugl}},
        {"vendor past the table, DRM", None, None, 14, true, true, false, false, Drm, {Emugl, Drm}},
        {"unknown vendor", None, None, -1, false, false, false, false, Emugl, {}},
        {"nvidia with DRM", None, None, 0, true, true, true, false, Emugl, {Emugl}},
        {"zhaoxin with DRM", None, None, 8, true, true, true, false, Emugl, {Emugl, Drm}},
    };
    for (const Case &c : cases) {
        DisplayHost host;
        host.vendor = c.vendor;
        host.drmEnabled = c.drm;
        host.noGpuAuthentication = c.noAuth;
        host.couldUseDrmMode = c.drmMode;
        // ft1500 is a callback rather than a flag, letting the host put that check off; here it
        // just returns the case's value.
        host.ft1500 = [&c] { return c.ft1500; };
        // The cases show the order: a container type wins outright; a setting counts only when its
        // type is offered, and Sw is not honoured even with Drm offered; otherwise intel with drm
        // mode or a vendor past the table gets Drm, zhaoxin is offered Drm yet gets Emugl, and
        // intel without DRM gets -1. The pick need not be offered: an unknown vendor gets Emugl
        // with nothing offered.
        EXPECT_EQ(DisplayProbe::decideDisplayType(c.container, c.setting, host), c.type) << c.name;
        EXPECT_EQ(DisplayProbe::accessibleDisplayTypes(host), c.accessible) << c.name;
    }
}

// Types follow the numbering above: Drm turns the four node numbers into primary and render
// major/minor properties with mesa, Sw uses swiftshader with dri gralloc, and Emugl sets the qemu
// properties; a type outside 0 to 2 yields none even with node numbers.
TEST(DisplayType, PropertiesOfEachType)
{
    using P = DisplayProbe::Properties;
    // model(m) makes a callback returning m, in place of gpuModel, so each case picks the GPU
    // model.
    const auto model = [](int m) { return [m] { return m; }; };
    EXPECT_EQ(DisplayProbe::displayTypeProperties(0, {226, 0, 226, 128}, model(4)),
              (P{{"ro.drm.primary.major", "226"}, {"ro.drm.primary.minor", "0"}, {"ro.drm.render.major", "226"},
                 {"ro.drm.render.minor", "128"}, {"ro.hardware.egl", "mesa"}, {"ro.hardware.gralloc", "drm"},
                 {"ro.kernel.qemu", "0"}, {"ro.kernel.qemu.gles", "0"}, {"sys.goldfish.post", "false"}}));
    EXPECT_EQ(DisplayProbe::displayTypeProperties(1, {}, model(2)),
              (P{{"ro.hardware.egl", "swiftshader"}, {"ro.hardware.gralloc", "dri"}, {"ro.kernel.qemu", "0"},
                 {"ro.kernel.qemu.gles", "0"}, {"sys.goldfish.post", "false"}}));
    const P emugl{{"ro.hardware.egl", "emulation"}, {"ro.hardware.gralloc", "goldfish"}, {"ro.kernel.qemu", "1"},
                  {"ro.kernel.qemu.gles", "1"}, {"sys.goldfish.post", "true"}};
    EXPECT_EQ(DisplayProbe::displayTypeProperties(2, {}, model(4)), emugl);
    // GPU model 2, the value the GpuModel cases give the Phytium X100 device, adds the readPixels
    // limit to the Emugl set; P(emugl) copies the set so the append leaves emugl as it was.
    EXPECT_EQ(DisplayProbe::displayTypeProperties(2, {}, model(2)),
              P(emugl) << qMakePair(QStringLiteral("sys.vexa.readPixels.limited"), QStringLiteral("true")));
    EXPECT_TRUE(DisplayProbe::displayTypeProperties(3, {226, 0, 226, 128}, model(4)).isEmpty());
}

// -- GPU DRM devices ----------------------------------------------------------

vexa::DrmDeviceNodes pciDrm(int bus, bool render = true, bool primary = true)
{
    // One DRM device on PCI bus bus with card<bus> and renderD<128+bus> nodes, either of which can
    // be left out; bus 2 gives renderD130, whose minor the stub in the node test reads as 130.
    vexa::DrmDeviceNodes d;
    d.tag = vexa::DeviceTag::pci(0, unsigned(bus), 0, 0);
    if (primary)
        d.primaryNode = "/dev/dri/card" + std::to_string(bus);
    if (render)
        d.renderNode = "/dev/dri/renderD" + std::to_string(128 + bus);
    return d;
}

// Intel and AMD devices are usable in DRM mode when their id appears in one of the id lists, as
// the unlisted ids show; NVIDIA is not, and a Mali node rules out even a listed Intel id.
TEST(GpuInfo, DrmModeByVendorAndDeviceLists)
{
    struct Case
    {
        const char *name;
        int vendor, device;
        bool mali, usable;
    } cases[] = {
        {"intel i915 legacy", 0x8086, 0x2772, false, true},
        {"intel i965", 0x8086, 0x0166, false, true},
        {"intel iris", 0x8086, 0x9A49, false, true},
        {"intel jasperlake", 0x8086, 0x4E71, false, true},
        {"intel unlisted", 0x8086, 0x56A0, false, false},
        {"amd r600", 0x1002, 0x9400, false, true},
        {"amd southern islands", 0x1002, 0x67BE, false, true},
        {"amd navi 14", 0x1002, 0x7347, false, true},
        {"amd unlisted", 0x1002, 0x73BF, false, false},
        {"nvidia", 0x10DE, 0x1C82, false, false},
        {"mali node present", 0x8086, 0x0166, true, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(GpuInfo::drmModeUsable(c.vendor, c.device, c.mali), c.usable) << c.name;
    // 0x1ED5 is the id the PCI vendor test expects to give 13, named MooreThreads above; an
    // unrecognised id gives -1.
    EXPECT_EQ(GpuInfo::gpuVendorFromPciId(0x1ED5), 13);
    EXPECT_EQ(GpuInfo::gpuVendorFromPciId(0x1234), -1);
}

// Each list as the driver families give it: its length and both ends. The
// AMD lists are written out in the tree, so no build host's headers can
// change them.
TEST(GpuInfo, DeviceIdListsHaveTheirLengthsAndEnds)
{
    struct Case
    {
        const char *name;
        GpuIds::List list;
        std::size_t count;
        std::vector<int> first, last;
    } cases[] = {
        {"legacy intel", GpuIds::List::LegacyIntel, 15, {0x3577, 0x2562, 0x3582}, {0x29D2, 0xA011, 0xA001}},
        {"i965", GpuIds::List::I965, 245, {0x29A2, 0x2992, 0x2982, 0x2972, 0x2A02},
         {0x4551, 0x4541, 0x4E51, 0x4E61, 0x4E71}},
        {"iris", GpuIds::List::Iris, 16, {0x4C8A, 0x4C8B, 0x4C8C}, {0x9AC9, 0x9AD9, 0x9AF8}},
        {"amd r600 to northern islands", GpuIds::List::AmdR600, 304, {0x9400, 0x9401, 0x9402},
         {0x99A0, 0x99A2, 0x99A4}},
        {"amd southern and sea islands", GpuIds::List::AmdSouthernSeaIslands, 150, {0x6780, 0x6784, 0x6788},
         {0x67B9, 0x67BA, 0x67BE}},
        {"amd volcanic islands to navi 14", GpuIds::List::AmdVolcanicToNavi, 98, {0x6900, 0x6901, 0x6902},
         {0x7340, 0x7341, 0x7347}},
    };
    for (const Case &c : cases) {
        // A table is a pointer and a count; copying it into a vector lets its ends and duplicates
        // be compared.
        const GpuIds::IdTable table = GpuIds::table(c.list);
        const std::vector<int> ids(table.ids, table.ids + table.count);
        EXPECT_EQ(ids.size(), c.count) << c.name;
        // When the list is shorter than an expected end the iterator ranges below would leave the
        // vector, so those checks are skipped; the count check above has already failed.
        if (ids.size() < c.first.size() || ids.size() < c.last.size())
            continue;
        EXPECT_EQ(std::vector<int>(ids.begin(), ids.begin() + c.first.size()), c.first) << c.name;
        EXPECT_EQ(std::vector<int>(ids.end() - c.last.size(), ids.end()), c.last) << c.name;
        // A set collapses repeats, so a smaller set means some id appears twice.
        EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), ids.size()) << c.name << ": an id twice";
    }
}

// The node numbers of the device DRI3 handed over, found by its tag (the
// choice DRI_PRIME makes is DeviceTag's, tested with it).
TEST(GpuInfo, NodeNumbersOfTheDeviceWithTheTag)
{
    // Bus 1 has no render node, and the stub below refuses card2, so bus 2's primary pair cannot
    // be read.
    const std::vector<vexa::DrmDeviceNodes> two{pciDrm(0), pciDrm(1, false), pciDrm(2)};
    // Stands in for a stat of the node: fails for card2, always gives major 226, and takes the
    // minor from the digits after "renderD" (7 characters) or "card" (4), so "/dev/dri/renderD130"
    // gives 130.
    const auto numbers = [](const std::string &path, int *major, int *minor) {
        if (path.find("card2") != std::string::npos)
            return false;
        const std::string node = path.substr(path.rfind('/') + 1);
        *major = 226;
        *minor = std::stoi(node.substr(node.compare(0, 7, "renderD") == 0 ? 7 : 4));
        return true;
    };
    // The result is primary major, primary minor, render major, render minor, with -1 for whatever
    // could not be found.
    EXPECT_EQ(GpuInfo::nodeNumbers(two, "pci-0000_00_00_0", numbers), (std::vector<int>{226, 0, 226, 128}));
    EXPECT_EQ(GpuInfo::nodeNumbers(two, "pci-0000_02_00_0", numbers), (std::vector<int>{-1, -1, 226, 130}))
        << "a failed stat leaves its pair unknown";
    // No device carries the tag for bus 7, so all four stay -1.
    EXPECT_EQ(GpuInfo::nodeNumbers(two, "pci-0000_07_00_0", numbers), (std::vector<int>{-1, -1, -1, -1}));
}

// -- display size and density ---------------------------------------------------

TEST(DisplaySize, PhysicalSizeAndWindow)
{
    // physicalSize multiplies the screen by the device pixel ratio, divides by the scaling, rounds
    // halves away from zero and puts the shorter side first: 1920x1080 scaled by 2 is 540x960, and
    // 1001/2 = 500.5 becomes 501. A scaling that is zero, NaN, infinite, or makes a side exceed an
    // int or round to zero counts as 1: 1080/2161 is under 0.5, while 1080/1080 = 1 and 1920/1080
    // ≈ 1.78 give 1x2.
    struct Case
    {
        const char *name;
        QSize screen;
        double ratio, scaling;
        bool tarno;
        QSize physical, window;
        int density;
    } cases[] = {
        {"1920x1080", {1920, 1080}, 1, 1, false, {1080, 1920}, {720, 1280}, 320},
        {"scaled by 2", {1920, 1080}, 1, 2, false, {540, 960}, {540, 960}, 240},
        {"zero scaling counts as 1", {1920, 1080}, 1, 0, false, {1080, 1920}, {720, 1280}, 320},
        {"NaN scaling counts as 1", {1920, 1080}, 1, std::nan(""), false, {1080, 1920}, {720, 1280}, 320},
        {"infinite scaling counts as 1", {1920, 1080}, 1, HUGE_VAL, false, {1080, 1920}, {720, 1280}, 320},
        {"minus infinite scaling counts as 1", {1920, 1080}, 1, -HUGE_VAL, false, {1080, 1920}, {720, 1280}, 320},
        // Factors whose quotient fits no size: a side beyond an int, or none.
        {"tiny scaling counts as 1", {1920, 1080}, 1, 1e-12, false, {1080, 1920}, {720, 1280}, 320},
        {"smallest scaling counts as 1", {1920, 1080}, 1, 5e-324, false, {1080, 1920}, {720, 1280}, 320},
        {"scaling past an int counts as 1", {1920, 1080}, 1, 1919.0 / 2147483648.0, false, {1080, 1920},
         {720, 1280}, 320},
        {"scaling to nothing counts as 1", {1920, 1080}, 1, 1e12, false, {1080, 1920}, {720, 1280}, 320},
        {"scaling to under half a pixel counts as 1", {1920, 1080}, 1, 2161, false, {1080, 1920}, {720, 1280}, 320},
        {"scaling to one pixel is kept", {1920, 1080}, 1, 1080, false, {1, 2}, {540, 960}, 240},
        {"small scaling that fits is kept", {1920, 1080}, 1, 0.5, false, {2160, 3840}, {720, 1280}, 320},
        {"device pixel ratio", {960, 540}, 2, 1, false, {1080, 1920}, {720, 1280}, 320},
        {"2560x1600", {2560, 1600}, 1, 1, false, {1600, 2560}, {720, 1280}, 320},
        {"1366x768", {1366, 768}, 1, 1, false, {768, 1366}, {540, 960}, 240},
        {"1280x1024", {1280, 1024}, 1, 1, false, {1024, 1280}, {720, 900}, 240},
        {"1024x768", {1024, 768}, 1, 1, false, {768, 1024}, {540, 720}, 240},
        {"portrait stays", {1080, 1920}, 1, 1, false, {1080, 1920}, {720, 1280}, 320},
        {"halves round away from zero", {1001, 1001}, 1, 2, false, {501, 501}, {540, 960}, 240},
        {"tarno tablet", {1920, 1080}, 1, 1, true, {1080, 1920}, {960, 1440}, 240},
        {"no size", {0, 0}, 1, 1, true, {0, 0}, {720, 1280}, 320},
    };
    // windowFor then picks a window and density from the physical size: a long side of 1920, 2560
    // or 3840 gets 720x1280 at 320, 960 or 1366 gets 540x960 at 240, 1280x1024 gets 720x900,
    // 1024x768 gets 540x720, the tarno flag 960x1440 at 240, and 0x0 falls to 720x1280 at 320.
    for (const Case &c : cases) {
        const QSize physical = DisplaySizeManager::physicalSize(c.screen, c.ratio, c.scaling);
        EXPECT_EQ(physical, c.physical) << c.name;
        const DisplaySizeManager::Window window = DisplaySizeManager::windowFor(physical, c.tarno);
        EXPECT_EQ(window.size, c.window) << c.name;
        EXPECT_EQ(window.density, c.density) << c.name;
    }
}

// Density is handed over as qemu.sf.lcd_density only when positive; zero or a negative value
// yields no property.
TEST(DisplaySize, OnlyAPositiveLcdDensityIsHandedOver)
{
    using Properties = QVector<QPair<QString, QString>>;
    EXPECT_EQ(DisplaySizeManager::qemuDensityProperties(320), (Properties{{"qemu.sf.lcd_density", "320"}}));
    EXPECT_EQ(DisplaySizeManager::qemuDensityProperties(240), (Properties{{"qemu.sf.lcd_density", "240"}}));
    EXPECT_EQ(DisplaySizeManager::qemuDensityProperties(1), (Properties{{"qemu.sf.lcd_density", "1"}}));
    EXPECT_EQ(DisplaySizeManager::qemuDensityProperties(0), Properties{});
    EXPECT_EQ(DisplaySizeManager::qemuDensityProperties(-240), Properties{});
}

// In these cases, without the first flag a window gets 320, and a long side of 2560 or 3840 gets
// 360, 1920 gets 320, and the last flag set gives 240; with the first flag a given density above
// 320 comes back as is and one below as 320.
TEST(DisplaySize, Densities)
{
    EXPECT_EQ(DisplaySizeManager::windowDensity(false, 480), 320);
    EXPECT_EQ(DisplaySizeManager::windowDensity(true, 280), 320);
    EXPECT_EQ(DisplaySizeManager::windowDensity(true, 480), 480);
    EXPECT_EQ(DisplaySizeManager::physicalDensity(false, 0, 2560, false), 360);
    EXPECT_EQ(DisplaySizeManager::physicalDensity(false, 0, 3840, false), 360);
    EXPECT_EQ(DisplaySizeManager::physicalDensity(false, 0, 1920, false), 320);
    EXPECT_EQ(DisplaySizeManager::physicalDensity(false, 0, 2560, true), 240);
    EXPECT_EQ(DisplaySizeManager::physicalDensity(true, 200, 2560, true), 320);
    EXPECT_EQ(DisplaySizeManager::physicalDensity(true, 400, 1920, false), 400);
}

} // namespace
