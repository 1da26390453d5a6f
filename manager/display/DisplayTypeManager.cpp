/*
 * Decides how the container draws its display and identifies the host's GPU vendor, GPU model and
 * CPU type. It combines the container's gralloc property, the user's vexa.ini and host probes:
 * DRI3 through GpuInfo, /proc/fb, /dev/nvidiactl, the PCI bus, /proc/cpuinfo and lscpu. Probe
 * results are kept in one shared State so each costly probe runs once. The decision rules
 * themselves live in DisplayProbe. Slower probes (the FT1500 test, the GPU model, the PCI scan)
 * are passed as callables so they run only when a rule needs them. Once a display type is known,
 * updateDisplayType pushes its properties to the container over D-Bus, once per distinct type.
 */
#include "DisplayTypeManager.h"

#include "DisplayProbe.h"
#include "GpuInfo.h"
#include "Utils.h"
#include "vexa/DBusClient.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>

#include <cstdio>
#include <pciaccess.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace vexa::manager {

using DisplayProbe::PciScan;

namespace {

// Shared by every public method through state(); -1 in an int field means not known yet.
struct State
{
    // Stays -1 when DisplayProbe cannot decide, so getDisplayType then decides again on its next
    // call.
    int displayType = -1;
    int gpuVendor = -1;
    int gpuModel = -1;
    int cpuType = -1;
    // The GPU model is detected once, also when it is "unknown" (-1):
    // detection scans the PCI bus, and an unknown host stays unknown.
    bool gpuModelDetected = false;
    // The raw detection result, cached even when it is -1, while gpuVendor is the value
    // getGpuVendor hands out.
    int detectedVendor = -1;
    bool vendorDetected = false;
    // The type whose properties were last sent, so the same properties are not sent twice.
    int lastSetDisplayType = -1;
    // The CPU type and the FT1500 test are looked up once: each may run
    // lscpu, and neither changes while we run.
    bool cpuTypeKnown = false;
    bool ft1500Known = false;
    bool ft1500 = false;
    // Host facts that do not change while we run.
    bool hostFactsRead = false;
    bool drmEnabled = false;
    bool noGpuAuthentication = false;
    bool couldUseDrmMode = false;
};

// Created on first use, so no probe runs before a method is called.
State &state()
{
    static State s;
    return s;
}

bool isCharDevice(const char *path)
{
    struct stat status;
    return ::stat(path, &status) == 0 && S_ISCHR(status.st_mode);
}

// The whole file; a null array when it cannot be read.
QByteArray readFile(const QString &path)
{
    // A file that opens but holds no bytes becomes an empty, non-null array, so callers can tell
    // an empty file from an unreadable one with isNull.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    QByteArray text = file.readAll();
    if (text.isNull())
        text = QByteArray("");
    return text;
}

// Reads /boot/config-<running kernel release>; this is null when uname fails or the file is
// missing.
QByteArray kernelConfig()
{
    struct utsname name;
    if (::uname(&name) != 0)
        return QByteArray();
    return readFile(QStringLiteral("/boot/config-") + QString::fromLocal8Bit(name.release));
}

void readHostFacts()
{
    State &s = state();
    if (s.hostFactsRead)
        return;
    s.hostFactsRead = true;
    // DRM counts as enabled only when /dev/dri exists and both card0 and renderD128 are character
    // devices.
    s.drmEnabled = QFileInfo(QStringLiteral("/dev/dri")).isDir() && isCharDevice("/dev/dri/card0")
        && isCharDevice("/dev/dri/renderD128");
    s.noGpuAuthentication = DisplayProbe::kernelHasNoGpuAuthentication(kernelConfig());
    s.couldUseDrmMode = GpuInfo::couldUsesDrmMode();
}

PciScan scanPci()
{
    PciScan scan;
    // On failure scan.ok stays as default-constructed and the device list stays empty.
    if (pci_system_init() != 0) {
        std::printf("Couldn't initialize PCI system\n");
        return scan;
    }
    scan.ok = true;
    // A null match selects every PCI slot. Name lookups may return null, and the name is then left
    // empty.
    struct pci_device_iterator *devices = pci_slot_match_iterator_create(nullptr);
    while (struct pci_device *device = pci_device_next(devices)) {
        DisplayProbe::PciDevice facts;
        facts.vendorId = device->vendor_id;
        facts.deviceId = device->device_id;
        facts.deviceClass = device->device_class;
        if (const char *vendor = pci_device_get_vendor_name(device))
            facts.vendorName = QString::fromLocal8Bit(vendor);
        if (const char *name = pci_device_get_device_name(device))
            facts.deviceName = QString::fromLocal8Bit(name);
        scan.devices.append(facts);
    }
    pci_iterator_destroy(devices);
    pci_system_cleanup();
    return scan;
}

int detectGpuVendor()
{
    // The X server's DRI3 device is asked first, then /dev/nvidiactl, then /proc/fb, and the PCI
    // bus last.
    const int fromDrm = GpuInfo::getGpuVendorFromDrm();
    if (fromDrm != -1)
        return fromDrm;
    const int fromFb = DisplayProbe::gpuVendorFromProcFb(readFile(QStringLiteral("/proc/fb")));
    // An NVIDIA control node wins over the /proc/fb answer, even though /proc/fb was read first.
    if (isCharDevice("/dev/nvidiactl"))
        return 0;
    if (fromFb != -1)
        return fromFb;
    return DisplayProbe::gpuVendorFromPci(scanPci());
}

// A result of -1 is also cached, so an undetectable host is probed only once.
int detectedGpuVendor()
{
    State &s = state();
    if (!s.vendorDetected) {
        s.detectedVendor = detectGpuVendor();
        s.vendorDetected = true;
    }
    return s.detectedVendor;
}

// How long lscpu may take, and how much of its output is read: it runs on
// the main thread, which also serves the manager's D-Bus clients.
const int kLscpuTimeoutMs = 2000;
const qint64 kLscpuOutputLimit = 64 * 1024;

// lscpu's standard output, at most kLscpuOutputLimit bytes of it (a longer
// one is cut there and lscpu ended); false when it could not be started, did
// not finish in time (it is killed then) or crashed.
bool runLscpu(QByteArray *output)
{
    QProcess process;
    // Without this, lscpu would share the manager's stdin and stderr.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(QStringLiteral("lscpu"), QStringList(), QIODevice::ReadOnly);
    QElapsedTimer clock;
    // The clock starts before waitForStarted, so start-up time counts against the same 2000 ms
    // budget as reading.
    clock.start();
    if (!process.waitForStarted(kLscpuTimeoutMs))
        return false;
    QByteArray read;
    for (;;) {
        // The state is taken before reading, so output that arrives just before the exit is still
        // collected by this pass.
        const bool done = process.state() == QProcess::NotRunning;
        // Asks only for what is left under the limit. For example, with 60000 bytes already read,
        // at most 5536 more are requested.
        read += process.read(kLscpuOutputLimit - read.size());
        if (read.size() >= kLscpuOutputLimit)
            break;
        if (done)
            break;
        const qint64 left = kLscpuTimeoutMs - clock.elapsed();
        if (left <= 0)
            break;
        process.waitForReadyRead(static_cast<int>(left));
    }
    const bool finished = process.state() == QProcess::NotRunning;
    if (!finished) {
        process.kill();
        process.waitForFinished(kLscpuTimeoutMs);
        // Output cut at the limit still counts as success. For example, 70 KB of output yields the
        // first 65536 bytes, and lscpu is killed.
        if (read.size() < kLscpuOutputLimit)
            return false;
    } else if (process.exitStatus() != QProcess::NormalExit) {
        return false;
    }
    *output = read;
    return true;
}

// Handed to rkSeriesCpu, which runs it only if it needs lscpu's text.
bool lscpu(QByteArray *output)
{
    return runLscpu(output);
}

bool isFt1500ByLscpu()
{
    QByteArray output;
    // On failure the output stays empty and is still parsed, which yields the answer for empty
    // text.
    if (!runLscpu(&output))
        std::printf("error, cannot popen cmd: %s\n", "lscpu | grep -i Phytium");
    return DisplayProbe::isFt1500ByLscpuText(DisplayProbe::lscpuPhytium(output));
}

bool isFt1500ByCpuinfo()
{
    return DisplayProbe::isFt1500ByCpuinfo(readFile(QStringLiteral("/proc/cpuinfo")));
}

DisplayProbe::DisplayHost displayHost()
{
    readHostFacts();
    const State &s = state();
    DisplayProbe::DisplayHost host;
    host.vendor = detectedGpuVendor();
    host.drmEnabled = s.drmEnabled;
    host.noGpuAuthentication = s.noGpuAuthentication;
    host.couldUseDrmMode = s.couldUseDrmMode;
    // Evaluated only if the decision asks for it. The lscpu test runs first, /proc/cpuinfo is
    // tried only when that test is false, and the answer is cached.
    host.ft1500 = [] {
        State &s = state();
        if (!s.ft1500Known) {
            s.ft1500 = isFt1500ByLscpu() || isFt1500ByCpuinfo();
            s.ft1500Known = true;
        }
        return s.ft1500;
    };
    return host;
}

} // namespace

DisplayTypeManager::DisplayType DisplayTypeManager::getDisplayType()
{
    State &s = state();
    // The D-Bus property, the settings file and the host facts are gathered only while the type is
    // unknown.
    if (s.displayType == -1)
        s.displayType = DisplayProbe::decideDisplayType(getDisplayTypeFromDBus(), getDisplayTypeFromSettings(),
                                                        displayHost());
    // Runs on every call but sends properties only once a type is known and differs from the last
    // type sent.
    updateDisplayType();
    return static_cast<DisplayType>(s.displayType);
}

// Not cached; the host facts behind it are, so repeated calls do not probe again.
QList<DisplayTypeManager::DisplayType> DisplayTypeManager::getAccessableDisplayType()
{
    QList<DisplayType> types;
    for (int type : DisplayProbe::accessibleDisplayTypes(displayHost()))
        types.append(static_cast<DisplayType>(type));
    return types;
}

void DisplayTypeManager::updateDisplayType()
{
    State &s = state();
    if (s.displayType == -1 || s.displayType == s.lastSetDisplayType)
        return;
    // This is marked before sending, so a D-Bus call that fails is not retried for the same type.
    s.lastSetDisplayType = s.displayType;

    QVector<int> nodes;
    const int vendor = getGpuVendor();
    if (vendor == INTEL || vendor == AMD) {
        int numbers[4];
        // Node numbers are passed only for Intel and AMD, and only when all four are known;
        // otherwise the list stays empty.
        if (GpuInfo::getDrmDeviceNodeNumber(&numbers[0], &numbers[1], &numbers[2], &numbers[3])
            && numbers[0] >= 0 && numbers[1] >= 0 && numbers[2] >= 0 && numbers[3] >= 0)
            nodes = {numbers[0], numbers[1], numbers[2], numbers[3]};
    }
    const DisplayProbe::Properties properties =
        DisplayProbe::displayTypeProperties(s.displayType, nodes, [] { return int(getGpuModel()); });
    const QString user = Utils::getUserName();
    const int uid = static_cast<int>(::getuid());
    for (const auto &property : properties)
        vexa::manager::DBusClient::getInstance()->SetDefaultPropOfContainer(user, uid, property.first, property.second);
}

DisplayTypeManager::GpuVendor DisplayTypeManager::getGpuVendor()
{
    State &s = state();
    // An unknown vendor stays -1 here; asking again costs only the cached detection result.
    if (s.gpuVendor == -1)
        s.gpuVendor = detectedGpuVendor();
    return static_cast<GpuVendor>(s.gpuVendor);
}

DisplayTypeManager::GpuModel DisplayTypeManager::getGpuModel()
{
    State &s = state();
    if (!s.gpuModelDetected) {
        // scanPci is passed as a callable, so the bus is scanned only when the vendor alone does
        // not settle the model.
        s.gpuModel = DisplayProbe::gpuModel(detectedGpuVendor(), scanPci);
        s.gpuModelDetected = true;
    }
    return static_cast<GpuModel>(s.gpuModel);
}

DisplayTypeManager::CpuType DisplayTypeManager::getCpuType()
{
    State &s = state();
    if (s.cpuTypeKnown)
        return static_cast<CpuType>(s.cpuType);
    // Marked known first, so an unreadable /proc/cpuinfo also fixes the answer at CPU_TYPE_UNKNOWN
    // for the rest of the run.
    s.cpuTypeKnown = true;
    const QByteArray cpuinfo = readFile(QStringLiteral("/proc/cpuinfo"));
    if (cpuinfo.isNull())
        return CPU_TYPE_UNKNOWN;
    s.cpuType = DisplayProbe::cpuTypeFromCpuinfo(cpuinfo);
    // When cpuinfo names no known CPU, per-core counts pick a Rockchip-style part, with lscpu as a
    // further source.
    if (s.cpuType == -1)
        s.cpuType = DisplayProbe::rkSeriesCpu(DisplayProbe::cpuCoreCounts(cpuinfo), lscpu);
    return static_cast<CpuType>(s.cpuType);
}

QString DisplayTypeManager::getDisplayTypeName(DisplayType type)
{
    return DisplayProbe::displayTypeName(type);
}

QString DisplayTypeManager::getGpuVendorName(GpuVendor vendor)
{
    return DisplayProbe::gpuVendorName(vendor);
}

QString DisplayTypeManager::getGpuModelName(GpuModel model)
{
    return DisplayProbe::gpuModelName(model);
}

QString DisplayTypeManager::getCpuTypeName(CpuType type)
{
    return DisplayProbe::cpuTypeName(type);
}

DisplayTypeManager::DisplayType getDisplayTypeFromDBus()
{
    // The property is read from the current user's container, identified by user name and uid.
    const QString gralloc = vexa::manager::DBusClient::getInstance()->GetPropOfContainer(
        Utils::getUserName(), static_cast<int>(::getuid()), QStringLiteral("ro.hardware.gralloc"));
    return static_cast<DisplayTypeManager::DisplayType>(DisplayProbe::displayTypeFromGralloc(gralloc));
}

DisplayTypeManager::DisplayType getDisplayTypeFromSettings()
{
    const QString path = QStandardPaths::writableLocation(QStandardPaths::HomeLocation)
        + QStringLiteral("/.config/vexa/vexa.ini");
    // A missing file means no user choice.
    if (!QFile::exists(path))
        return DisplayTypeManager::DISPLAY_TYPE_UNKNOWN;
    QSettings settings(path, QSettings::IniFormat);
    settings.setIniCodec("UTF-8");
    settings.beginGroup(QStringLiteral("display"));
    // A missing key reaches the parser as an empty string.
    const QString setting = settings.value(QStringLiteral("display_type"), QString()).toString();
    return static_cast<DisplayTypeManager::DisplayType>(DisplayProbe::displayTypeFromSetting(setting));
}

} // namespace vexa::manager
