#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QVector>

#include <cstdio>
#include <functional>

// The decisions of the display-type, GPU and CPU probes over host facts
// given as values: file texts, PCI devices, program output. The readers of
// the real host are in DisplayTypeManager; keeping them apart lets every
// decision run on facts of hosts we do not have.
namespace vexa::manager::DisplayProbe {

// The GPU vendor (GpuVendor number) of a PCI vendor id; -1 when unknown.
int vendorOfPciId(quint16 id);

// One device as the PCI scan reports it. vendorName is null when the
// vendor is not in libpciaccess's tables; deviceName likewise.
struct PciDevice
{
    quint16 vendorId = 0;
    quint16 deviceId = 0;
    quint32 deviceClass = 0; // 24-bit class, subclass, programming interface
    QString vendorName;
    QString deviceName;
};

// What the scan of the PCI bus found; ok is false when the bus could not be
// read at all.
struct PciScan
{
    bool ok = false;
    QVector<PciDevice> devices;
};

bool isDisplayDevice(quint32 deviceClass);

// The vendor that the names in /proc/fb give; -1 for none. A null text
// (no /proc/fb) matches nothing.
int gpuVendorFromProcFb(const QByteArray &procFb);

// The vendor of the first display device on the bus that can be judged.
int gpuVendorFromPci(const PciScan &scan);

// The model of the first display device on the bus.
int gpuModelFromPci(const PciScan &scan);

// The model for a detected vendor; scan is asked for only by the vendors
// whose models are told apart by their PCI ids.
int gpuModel(int vendor, const std::function<PciScan()> &scan);

// The CPU family that a line of /proc/cpuinfo names; -1 when no line does.
int cpuTypeFromCpuinfo(const QByteArray &cpuinfo);

// The number of "processor" lines.
int cpuCoreCounts(const QByteArray &cpuinfo);

// The Rockchip-style families told apart by core count and lscpu's text;
// lscpu returns false when the program did not finish.
int rkSeriesCpu(int cores, const std::function<bool(QByteArray *output)> &lscpu);

// Whether a "model name" line of a readable /proc/cpuinfo names an FT1500.
// A null text stands for an unreadable file.
bool isFt1500ByCpuinfo(const QByteArray &cpuinfo);

// The lines of a "lscpu | grep -i Phytium" stream, newlines removed and
// joined, up to the first empty line and at most about 1024 bytes.
QByteArray readLscpuPhytium(std::FILE *stream);
// The same collection over lscpu's whole output: its lines that contain
// "Phytium" in any case, as "grep -i Phytium" passes them on.
QByteArray lscpuPhytium(const QByteArray &lscpuOutput);
bool isFt1500ByLscpuText(const QByteArray &collected);

// Whether the kernel's configuration text turns GPU authentication off.
bool kernelHasNoGpuAuthentication(const QByteArray &kernelConfig);

// The display types from the container's gralloc property and from the
// user's setting; -1 when they name none.
int displayTypeFromGralloc(const QString &gralloc);
int displayTypeFromSetting(const QString &setting);

// What the host can draw with. ft1500 is asked only when the answer
// depends on it.
struct DisplayHost
{
    int vendor = -1;
    bool drmEnabled = false;
    bool noGpuAuthentication = false;
    bool couldUseDrmMode = false;
    std::function<bool()> ft1500;
};

QList<int> accessibleDisplayTypes(const DisplayHost &host);

// The display type when the container and the user's setting leave it
// open; -1 when the host offers none.
int displayTypeFromHost(const DisplayHost &host);

// The display type: the container's report first, then the user's setting
// when the host offers it, else the host's own.
int decideDisplayType(int fromContainer, int fromSetting, const DisplayHost &host);

// The container properties that select a display type, in the order they
// are set. drmNodes holds the primary and render major and minor numbers
// when they are to be handed over; gpuModel is asked only for emugl.
using Properties = QVector<QPair<QString, QString>>;
Properties displayTypeProperties(int displayType, const QVector<int> &drmNodes,
                                 const std::function<int()> &gpuModel);

QString displayTypeName(int type);
QString gpuVendorName(int vendor);
QString gpuModelName(int model);
QString cpuTypeName(int type);

} // namespace vexa::manager::DisplayProbe
