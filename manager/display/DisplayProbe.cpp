/*
 * Makes the display, GPU and CPU decisions purely from host facts passed in as values. /proc/fb
 * and /proc/cpuinfo text, PCI scan results, lscpu output and kernel configuration are matched
 * against fixed word lists and id tables to give numeric codes for GPU vendor, GPU model, CPU
 * family and display type. Text is first cut into the pieces fgets would return, so no match spans
 * a piece boundary. decideDisplayType prefers the container's report, then a user setting the host
 * can serve, then the host's own choice. displayTypeProperties turns the chosen type into
 * container properties, and the name functions turn codes into labels.
 */
#include "DisplayProbe.h"

#include "SysLog.h"

#include <QByteArrayList>
#include <QMap>
#include <QRegularExpression>

#include <array>


namespace vexa::manager::DisplayProbe {

namespace {

// The pieces fgets() hands out with a buffer of size bytes: a line longer
// than the buffer arrives in several pieces, each tested on its own.
QByteArrayList pieces(const QByteArray &text, int size)
{
    QByteArrayList out;
    // One byte of the buffer holds the terminator, so a piece carries at most size - 1 bytes. With
    // size 256, a 600-byte line plus its newline (601 bytes) becomes pieces of 255, 255 and 91
    // bytes.
    const int room = size - 1;
    int start = 0;
    while (start < text.size()) {
        int end = text.indexOf('\n', start);
        // The newline stays in its piece. A last line without one runs to the end of the text.
        end = end < 0 ? text.size() : end + 1;
        if (end - start > room)
            end = start + room;
        out.append(text.mid(start, end - start));
        start = end;
    }
    return out;
}

bool has(const QByteArray &line, const char *word)
{
    // Both sides are lowered, so every word test in this file ignores ASCII case.
    return line.toLower().contains(QByteArray(word).toLower());
}

bool oneOf(int value, std::initializer_list<int> values)
{
    for (int v : values) {
        if (v == value)
            return true;
    }
    return false;
}

} // namespace

bool isDisplayDevice(quint32 deviceClass)
{
    // Compared bit by bit, class values 0x0380xx, 0x0300xx and 0x0302xx pass. The second mask
    // ignores bit 1 of the subclass byte, and the low byte (programming interface) is ignored
    // throughout.
    return (deviceClass & 0xFFFF00) == 0x038000 || (deviceClass & 0xFFFD00) == 0x030000;
}

int gpuVendorFromProcFb(const QByteArray &procFb)
{
    static const struct
    {
        const char *pattern;
        int vendor;
    } rules[] = {
        {"MWV206", 6},      {"CSMDRMFB", 4},  {"csmicrodrmfb", 4}, {"virtiodrmfb", 7},   {"qxldrmfb", 7},
        {"zxdrmfb", 8},     {"smifbdrmfb", 11}, {"rxviewdrmfb", 12}, {"mtgpudrmfb", 13},
    };
    // Every rule is tried against every line, and a later rule in the table overrides an earlier
    // match. The result is the last rule in table order that any line matches, not the first
    // line's match.
    const QByteArrayList lines = pieces(procFb, 256);
    int vendor = -1;
    for (const auto &rule : rules) {
        for (const QByteArray &line : lines) {
            if (has(line, rule.pattern)) {
                vendor = rule.vendor;
                break;
            }
        }
    }
    return vendor;
}

int vendorOfPciId(quint16 id)
{
    // Ids that are not listed give -1, and gpuVendorFromPci then falls back to the device's names.
    switch (id) {
    case 0x0709: return 4;
    case 0x0716: return 5;
    case 0x0731: return 6;
    case 0x1002: return 1;
    case 0x10DE: return 0;
    case 0x8086: return 3;
    case 0x1D17: return 8;
    case 0x1DB7: return 9;
    case 0x1EC8: return 10;
    case 0x1ED5: return 13;
    default: return -1;
    }
}

namespace {

// "AMD" and "ATI" as words: as plain substrings "ATI" is in every
// "Corporation", and a GPU of any such vendor would be taken for AMD's.
bool namesAmd(const QString &name)
{
    static const QRegularExpression words(QStringLiteral("\\b(AMD|ATI)\\b"),
                                          QRegularExpression::CaseInsensitiveOption);
    return words.match(name).hasMatch();
}

// The words that name the vendors after Intel, in the order they are tried:
// a vendor's name and a device's name spell them differently.
struct NameWord
{
    const char *word;
    int vendor;
};
using LaterWords = std::array<NameWord, 3>;
constexpr LaterWords kVendorNameWords{{{"Zhaoxin", 8}, {"Phytium", 9}, {"1ec8", 10}}};
constexpr LaterWords kDeviceNameWords{{{"ZX-E", 8}, {"X100", 9}, {"1eb8", 10}}};

int vendorFromName(const QString &name, const LaterWords &laterWords)
{
    // The words are matched case-insensitively as plain substrings, and the order of tests decides
    // ties. A name containing both "nvidia" and "Intel" gives 0.
    const auto in = [&name](const char *word) { return name.contains(QLatin1String(word), Qt::CaseInsensitive); };
    if (in("nvidia"))
        return 0;
    if (namesAmd(name))
        return 1;
    if (in("Intel"))
        return 3;
    for (const NameWord &later : laterWords) {
        if (in(later.word))
            return later.vendor;
    }
    return -1;
}

} // namespace

int gpuVendorFromPci(const PciScan &scan)
{
    if (!scan.ok)
        return -1;
    // Devices are scanned in bus order. A display device whose vendor can be judged neither by id
    // nor by name is skipped, and the next one is tried.
    for (const PciDevice &device : scan.devices) {
        if (!isDisplayDevice(device.deviceClass))
            continue;
        int vendor = vendorOfPciId(device.vendorId);
        if (vendor < 0) {
            if (!device.vendorName.isNull())
                vendor = vendorFromName(device.vendorName, kVendorNameWords);
            else
                vendor = vendorFromName(device.deviceName.isNull() ? QStringLiteral("Device unknown")
                                                                   : device.deviceName,
                                        kDeviceNameWords);
        }
        if (vendor >= 0)
            return vendor;
    }
    return -1;
}

int gpuModelFromPci(const PciScan &scan)
{
    if (!scan.ok)
        return -1;
    for (const PciDevice &device : scan.devices) {
        if (!isDisplayDevice(device.deviceClass))
            continue;
        // Only the first display device counts. Any pair not listed below gives 4 for it, and
        // later devices are never looked at.
        if (device.vendorId == 0x0709 && device.deviceId == 0x0001)
            return 1;
        if (device.vendorId == 0x0731 && device.deviceId == 0x7200)
            return 0;
        if (device.vendorId == 0x1DB7 && device.deviceId == 0xDC22)
            return 2;
        if (device.vendorId == 0x1EC8 && device.deviceId == 0x1EB8)
            return 3;
        return 4;
    }
    return -1;
}

int gpuModel(int vendor, const std::function<PciScan()> &scan)
{
    // For other vendors no scan is made. Any known vendor gives 4, and -1 stays -1.
    if (oneOf(vendor, {4, 6, 9, 10}))
        return gpuModelFromPci(scan());
    return vendor >= 0 ? 4 : -1;
}

int cpuTypeFromCpuinfo(const QByteArray &cpuinfo)
{
    // Lines are tried in order, and within a line the families are tested in the order below. The
    // first line that matches anything decides. "FT-2000" alone is enough for 1, while "FT2000A"
    // also needs "4-Core".
    for (const QByteArray &line : pieces(cpuinfo, 512)) {
        if (has(line, "FT1500a") || has(line, "FT-1500A"))
            return 0;
        if ((has(line, "FT2000A") && has(line, "4-Core")) || has(line, "FT-2000"))
            return 1;
        if (has(line, "D2000") && has(line, "Phytium"))
            return 2;
        if (has(line, "KunPeng") && has(line, "920"))
            return 3;
        if (has(line, "Kirin990"))
            return 4;
        if (has(line, "Kirin") && has(line, "990"))
            return 4;
        if (has(line, "Kirin") && has(line, "9006C"))
            return 5;
        if (has(line, "PANGU") && has(line, "M900"))
            return 9;
    }
    return -1;
}

int cpuCoreCounts(const QByteArray &cpuinfo)
{
    int cores = 0;
    for (const QByteArray &line : pieces(cpuinfo, 1024)) {
        const QByteArrayList parts = line.split(':');
        // A cpuinfo line such as "processor\t: 3" splits into exactly two parts, the first being
        // "processor\t". A line with any further colon is not counted.
        if (parts.size() == 2 && (parts[0] == "processor" || parts[0] == "processor\t"))
            ++cores;
    }
    return cores;
}

int rkSeriesCpu(int cores, const std::function<bool(QByteArray *output)> &lscpu)
{
    // Six cores decide without running lscpu. Only eight cores ask lscpu, and every other count
    // gives -1.
    if (cores == 6)
        return 6;
    if (cores != 8)
        return -1;
    QByteArray output;
    if (!lscpu(&output))
        return -1;
    // "Cortex-A55" is tested before "Cortex-A76", so output naming both gives 7.
    if (output.contains("Cortex-A55"))
        return 7;
    if (output.contains("Cortex-A76"))
        return 8;
    return -1;
}

bool isFt1500ByCpuinfo(const QByteArray &cpuinfo)
{
    vexa::SysLog::log(LOG_DEBUG, "DisplayTypeManager: Try to detect cpu type.");
    // A null text logs a read failure. An empty but non-null text only returns false.
    if (cpuinfo.isNull()) {
        vexa::SysLog::log(LOG_ERR, "DisplayTypeManager: Failed to read cpuinfo.");
        return false;
    }
    for (const QByteArray &line : pieces(cpuinfo, 512)) {
        // Only lines that begin with "model name" are tested, so a match in any other field is
        // ignored.
        if (line.startsWith("model name") && (has(line, "FT1500") || has(line, "FT-1500"))) {
            vexa::SysLog::log(LOG_INFO, "DisplayTypeManager: CPU type FT1500a detected.");
            return true;
        }
    }
    return false;
}

QByteArray readLscpuPhytium(std::FILE *stream)
{
    enum { Enough = 1024, LineSize = 512 };
    QByteArray collected;
    char line[LineSize];
    // A line longer than 511 bytes comes in several pieces. Only the last piece loses its newline,
    // so the pieces join into one line again.
    while (std::fgets(line, sizeof line, stream)) {
        QByteArray piece(line);
        if (piece.endsWith('\n'))
            piece.chop(1);
        if (piece.isEmpty())
            break;
        // The collection has a fixed room; what does not fit is dropped.
        collected.append(piece.left(Enough - collected.size()));
        if (collected.size() >= Enough) {
            std::printf("get enough results, return\n");
            break;
        }
    }
    return collected;
}

QByteArray lscpuPhytium(const QByteArray &lscpuOutput)
{
    QByteArray matching;
    // Every kept line is given a newline, so the stream holds no empty line and the reader runs to
    // the end or the cap.
    for (const QByteArray &line : lscpuOutput.split('\n')) {
        if (has(line, "Phytium"))
            matching += line + '\n';
    }
    // An empty but non-null result stands for "nothing matched", both here and when the memory
    // stream cannot be opened.
    if (matching.isEmpty())
        return QByteArray("");
    // fmemopen reads matching's own buffer, so matching must outlive the stream; it is closed
    // before matching goes out of scope.
    std::FILE *stream = ::fmemopen(matching.data(), static_cast<size_t>(matching.size()), "r");
    if (!stream)
        return QByteArray("");
    const QByteArray collected = readLscpuPhytium(stream);
    std::fclose(stream);
    return collected;
}

bool isFt1500ByLscpuText(const QByteArray &collected)
{
    vexa::SysLog::log(LOG_DEBUG, "FT1500 CHECK result=%s", collected.constData());
    return has(collected, "FT-1500") || has(collected, "FT1500");
}

bool kernelHasNoGpuAuthentication(const QByteArray &kernelConfig)
{
    for (const QByteArray &line : kernelConfig.split('\n')) {
        // The line must begin with the setting exactly. A commented-out "# CONFIG_..." line or a
        // value other than y does not count.
        if (line.startsWith("CONFIG_NO_GPU_AUTHENTICATION=y"))
            return true;
    }
    return false;
}

int displayTypeFromGralloc(const QString &gralloc)
{
    // These are the gralloc values that displayTypeProperties sets for types 0, 1 and 2, with
    // "intel" also taken as 0.
    if (gralloc == QLatin1String("drm") || gralloc == QLatin1String("intel"))
        return 0;
    if (gralloc == QLatin1String("goldfish"))
        return 2;
    if (gralloc == QLatin1String("dri"))
        return 1;
    return -1;
}

int displayTypeFromSetting(const QString &setting)
{
    // The setting uses the same words as displayTypeName.
    if (setting == QLatin1String("drm"))
        return 0;
    if (setting == QLatin1String("emugl"))
        return 2;
    if (setting == QLatin1String("sw"))
        return 1;
    return -1;
}

QList<int> accessibleDisplayTypes(const DisplayHost &host)
{
    // The result only ever holds types 0 and 2, so a user setting of 1 ("sw") is never accepted by
    // decideDisplayType.
    if (oneOf(host.vendor, {0, 2, 4, 7, 9}))
        return {2};
    if (host.drmEnabled) {
        QList<int> types{2};
        // Because of short-circuit evaluation, ft1500 is called only when one of the two DRM
        // conditions holds.
        if ((host.noGpuAuthentication || host.couldUseDrmMode) && !host.ft1500())
            types.append(0);
        return types;
    }
    if (host.vendor == 6)
        return {2};
    return {};
}

int displayTypeFromHost(const DisplayHost &host)
{
    const int v = host.vendor;
    // Vendors outside 1, 3, 5 and 6 that are at most 13, including -1 for unknown, get type 2
    // without any further test. For example, vendor 3 with DRM and couldUseDrmMode on a host that
    // is not FT1500 gives 0.
    if (!(oneOf(v, {1, 3, 5, 6}) || v > 13))
        return 2;
    if (!host.drmEnabled)
        return v == 6 ? 2 : -1;
    int type = host.noGpuAuthentication || host.couldUseDrmMode ? 0 : 2;
    if (host.ft1500())
        type = 2;
    return type;
}

int decideDisplayType(int fromContainer, int fromSetting, const DisplayHost &host)
{
    // Any container report other than -1 wins outright, even one this host could not offer.
    if (fromContainer != -1)
        return fromContainer;
    if (accessibleDisplayTypes(host).contains(fromSetting))
        return fromSetting;
    return displayTypeFromHost(host);
}

Properties displayTypeProperties(int displayType, const QVector<int> &drmNodes,
                                 const std::function<int()> &gpuModel)
{
    static const char *const keys[] = {"ro.hardware.egl", "ro.hardware.gralloc", "ro.kernel.qemu",
                                       "ro.kernel.qemu.gles", "sys.goldfish.post"};
    static const char *const values[3][5] = {
        {"mesa", "drm", "0", "0", "false"},
        {"swiftshader", "dri", "0", "0", "false"},
        {"emulation", "goldfish", "1", "1", "true"},
    };
    Properties properties;
    // A type outside 0..2 gives no properties at all, not even the DRM node numbers.
    if (displayType < 0 || displayType > 2)
        return properties;
    // The node numbers are handed over only as a complete set of four and come before the type's
    // five keys. For type 1 the keys then get swiftshader, dri, 0, 0 and false.
    if (drmNodes.size() == 4) {
        static const char *const nodeKeys[] = {"ro.drm.primary.major", "ro.drm.primary.minor",
                                               "ro.drm.render.major", "ro.drm.render.minor"};
        for (int i = 0; i < 4; ++i)
            properties.append({QLatin1String(nodeKeys[i]), QString::number(drmNodes[i])});
    }
    for (int i = 0; i < 5; ++i)
        properties.append({QLatin1String(keys[i]), QLatin1String(values[displayType][i])});
    // gpuModel is called only for emugl, so a PCI scan is never made for the other types.
    if (displayType == 2 && gpuModel() == 2)
        properties.append({QStringLiteral("sys.vexa.readPixels.limited"), QStringLiteral("true")});
    return properties;
}

QString displayTypeName(int type)
{
    switch (type) {
    case 0: return QStringLiteral("drm");
    case 1: return QStringLiteral("sw");
    case 2: return QStringLiteral("emugl");
    default: return QStringLiteral("unknown");
    }
}

QString gpuVendorName(int vendor)
{
    static const char *const names[] = {"NVIDIA", "AMD",     "MALI",    "INTEL", "GP101",  "ZC716",  "JJM",
                                        "VIRTUAL", "ZHAOXIN", "PHYTIUM", "XINDONG", "SMI", "RXVIEW", "MooreThreads"};
    // The name is read from the table index, so every vendor code from 0 to 13 must keep its place
    // in the table.
    if (vendor < 0 || vendor > 13)
        return QStringLiteral("UNKNOWN");
    return QLatin1String(names[vendor]);
}

QString gpuModelName(int model)
{
    static const char *const names[] = {"JJM_7200", "GP101_0001", "PHYTIUM_X100", "XINDONG_1eb8"};
    // An unknown model gives an empty string, not "UNKNOWN".
    if (model < 0 || model > 3)
        return QString(QLatin1String(""));
    return QLatin1String(names[model]);
}

QString cpuTypeName(int type)
{
    static const char *const names[] = {"FT1500A",     "FT2000PLUS_4CORE", "FT_D2000",   "HUAWEI_KUNPENG920",
                                        "HUAWEI_KIRIN990", "KIRIN9006C", "CORTEX_A53", "CORTEX_A55",
                                        "CORTEX_A76",  "PANGU_M900",       "INTEL",      "AMD",
                                        "HYGON",       "ZHAOXIN"};
    if (type < 0 || type > 13)
        return QStringLiteral("UNKNOWN");
    return QLatin1String(names[type]);
}

} // namespace vexa::manager::DisplayProbe
