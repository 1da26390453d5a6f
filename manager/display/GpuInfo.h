#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include <functional>

namespace vexa::manager {

// The GPU the desktop's X server renders with, found through DRI3 and
// libdrm, and what the manager asks about it. Every answer is cached for
// the life of the process; without an X display, or on an X server without
// DRI3, every probe fails and the answers are "not known" or false.
class GpuInfo
{
public:
    GpuInfo() = delete;

    // The GpuVendor of the X server's device; -1 when it cannot be found.
    static int getGpuVendorFromDrm();
    static bool preferI965();
    static bool swrastMode();
    static bool isIntelIrisGpu();
    static bool couldUsesDrmMode();
    // Primary major, primary minor, render major, render minor.
    static bool getDrmDeviceNodeNumber(int *primaryMajor, int *primaryMinor, int *renderMajor, int *renderMinor);

    // A DRM device as libdrm lists it.
    struct DrmDevice
    {
        enum Bus { Pci, Platform, Host1x, Other };
        Bus bus = Other;
        int domain = 0, pciBus = 0, pciDev = 0, pciFunc = 0;
        // The full device-tree name of a platform or host1x device.
        QByteArray fullName;
        QByteArray primaryNode; // empty when the device offers none
        QByteArray renderNode;
    };

    static int gpuVendorFromPciId(int vendorId);
    // Whether the container may draw on the DRM device of these PCI ids.
    static bool drmModeUsable(int vendorId, int deviceId, bool maliPresent);
    // The name of a device by its bus position, as DRI_PRIME names it;
    // empty for a bus that has none.
    static QByteArray busIdPathTag(const DrmDevice &device);
    // The device whose render node DRI_PRIME chooses: its index in devices,
    // -1 to keep the X server's own.
    static int primeChoice(const QVector<DrmDevice> &devices, const QByteArray &defaultTag,
                           const QByteArray &driPrime);
    // The four node numbers of the device with this tag, -1 for those not
    // found; nodeNumber gives a node path's major and minor, false when it
    // cannot be read.
    static QVector<int> nodeNumbers(const QVector<DrmDevice> &devices, const QByteArray &tag,
                                    const std::function<bool(const QByteArray &, int *, int *)> &nodeNumber);
};

} // namespace vexa::manager
