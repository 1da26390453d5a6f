/*
 * Identifies the host GPU through the device the X server renders with. It opens that device over
 * DRI3, switching to another render node when DRI_PRIME asks for one, and reads the device's PCI
 * ids through libdrm. Vendor and device ids are matched against the driver-family lists in GpuIds
 * to tell whether DRM mode can be used. The major and minor numbers of the device's primary and
 * render nodes are also found. Ids, node numbers and the vendor are cached in file-level globals,
 * so later queries reuse one probe.
 */
#include "GpuInfo.h"

#include "DeviceTag.h"
#include "DisplayProbe.h"
#include "DrmDevices.h"
#include "GpuIds.h"
#include "UniqueFd.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <xcb/dri3.h>
#include <xcb/xcb.h>
#include <xf86drm.h>

namespace vexa::manager {

namespace {

using vexa::UniqueFd;

// These match the values of DisplayTypeManager::GpuVendor.
enum { INTEL = 3, AMD = 1, ZHAOXIN = 8 };

// These stay -1 until a DRI3 probe succeeds. A failed probe is not remembered, so the next query
// tries again.
int gPciVendorId = -1;
int gPciDeviceId = -1;
// In order: primary major, primary minor, render major, render minor.
int gNodes[4] = {-1, -1, -1, -1};
int gGpuVendor = -1;
// Once set, getGpuVendorFromDrm never probes again, even when it found nothing.
bool gGpuCheckCompleted = false;

bool isCharDevice(const char *path)
{
    struct stat status;
    return ::stat(path, &status) == 0 && S_ISCHR(status.st_mode);
}

struct XConnection
{
    xcb_connection_t *connection = nullptr;
    xcb_screen_t *screen = nullptr;

    ~XConnection() { close(); }
    void close()
    {
        if (connection)
            xcb_disconnect(connection);
        connection = nullptr;
        screen = nullptr;
    }
};

bool connectDefaultScreen(XConnection &x)
{
    int screenNumber = 0;
    // A null display name uses $DISPLAY and reports the screen it names in screenNumber.
    x.connection = xcb_connect(nullptr, &screenNumber);
    // xcb_connect returns an error-state connection rather than null, so it must still be
    // disconnected.
    if (xcb_connection_has_error(x.connection)) {
        x.close();
        return false;
    }
    xcb_screen_iterator_t roots = xcb_setup_roots_iterator(xcb_get_setup(x.connection));
    // Walks the root list to reach the screen with index screenNumber.
    for (int i = 0; roots.rem > 0; ++i, xcb_screen_next(&roots)) {
        if (i == screenNumber) {
            x.screen = roots.data;
            return true;
        }
    }
    x.close();
    return false;
}

int dri3OpenFd(XConnection &x)
{
    xcb_dri3_open_cookie_t cookie = xcb_dri3_open(x.connection, x.screen->root, 0);
    xcb_dri3_open_reply_t *reply = xcb_dri3_open_reply(x.connection, cookie, nullptr);
    if (!reply) {
        x.close();
        return -1;
    }
    if (reply->nfd != 1) {
        // Descriptors that came along are ours to close.
        int *fds = xcb_dri3_open_reply_fds(x.connection, reply);
        for (int i = 0; i < reply->nfd; ++i)
            UniqueFd(fds[i]).reset();
        std::free(reply);
        x.close();
        return -1;
    }
    // Exactly one descriptor came back; it now belongs to us.
    const int fd = xcb_dri3_open_reply_fds(x.connection, reply)[0];
    std::free(reply);
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    return fd;
}

UniqueFd preferredRenderFd(UniqueFd fd)
{
    // Without DRI_PRIME, the server's own device is used.
    const char *driPrime = std::getenv("DRI_PRIME");
    if (!driPrime)
        return fd;
    const std::vector<DrmDeviceNodes> devices = DrmDevices::list();
    // If the server's device has no tag, primeChoice is told to keep it.
    const int chosen = DeviceTag::primeChoice(devices, DrmDevices::tagOf(fd.get()), driPrime,
                                              DeviceTag::UntaggedCurrent::Keep);
    if (chosen < 0)
        return fd;
    // Falls back to the server's device when the chosen node cannot be opened.
    UniqueFd renderFd(DrmDevices::openNode(devices[chosen].renderNode));
    if (!renderFd.valid())
        return fd;
    return renderFd;
}

// The X server's device, DRI_PRIME honoured; the X connection stays open
// in x for the caller to close.
UniqueFd serverDeviceFd(XConnection &x)
{
    if (!connectDefaultScreen(x))
        return UniqueFd();
    UniqueFd fd(dri3OpenFd(x));
    if (!fd.valid())
        return UniqueFd();
    return preferredRenderFd(std::move(fd));
}

bool getDri3PciIds(int *vendorId, int *deviceId)
{
    XConnection x;
    const UniqueFd fd = serverDeviceFd(x);
    if (!fd.valid())
        return false;
    drmDevicePtr device = nullptr;
    bool found = false;
    // Flags of 0 ask libdrm for the basic device information only.
    if (drmGetDevice2(fd.get(), 0, &device) != 0) {
        std::fprintf(stderr, "failed to retrieve device information\n");
    } else {
        // Devices on other buses carry no PCI ids, so the outputs are left untouched.
        if (device->bustype != DRM_BUS_PCI) {
            std::fprintf(stderr, "device is not located on the PCI bus\n");
        } else {
            *vendorId = device->deviceinfo.pci->vendor_id;
            *deviceId = device->deviceinfo.pci->device_id;
            found = true;
        }
        drmFreeDevice(&device);
    }
    return found;
}

bool cachedPciIds()
{
    // Only a missing id triggers a new DRI3 probe. Once both ids are known, no X connection is
    // made again.
    if (gPciVendorId == -1 || gPciDeviceId == -1) {
        int vendor = -1;
        int device = -1;
        if (getDri3PciIds(&vendor, &device)) {
            gPciVendorId = vendor;
            gPciDeviceId = device;
        }
    }
    return gPciVendorId != -1 && gPciDeviceId != -1;
}

bool probeDrmNodeNumbers()
{
    if (gNodes[0] >= 0 && gNodes[1] >= 0 && gNodes[2] >= 0 && gNodes[3] >= 0)
        return true;
    XConnection x;
    UniqueFd fd = serverDeviceFd(x);
    if (!fd.valid())
        return false;
    // The descriptor outlives the X connection, so the connection is closed at once.
    x.close();
    const std::string tag = DrmDevices::tagOf(fd.get());
    if (tag.empty())
        return false;
    const std::vector<int> numbers =
        GpuInfo::nodeNumbers(DrmDevices::list(), tag, [](const std::string &path, int *majorNumber, int *minorNumber) {
            struct stat status;
            if (::stat(path.c_str(), &status) != 0)
                return false;
            *majorNumber = static_cast<int>(major(status.st_rdev));
            *minorNumber = static_cast<int>(minor(status.st_rdev));
            return true;
        });
    fd.reset();
    // Partial results are stored as well, but the check at the top lets a later call probe again.
    for (int i = 0; i < 4; ++i)
        gNodes[i] = numbers[i];
    return gNodes[0] >= 0 && gNodes[1] >= 0 && gNodes[2] >= 0 && gNodes[3] >= 0;
}

} // namespace

int GpuInfo::gpuVendorFromPciId(int vendorId)
{
    // Values outside 0 to 0xFFFF cannot be PCI vendor ids.
    return vendorId < 0 || vendorId > 0xFFFF ? -1 : DisplayProbe::vendorOfPciId(quint16(vendorId));
}

bool GpuInfo::drmModeUsable(int vendorId, int deviceId, bool maliPresent)
{
    // With a Mali device present, the answer is no whatever the PCI ids say.
    if (maliPresent)
        return false;
    switch (gpuVendorFromPciId(vendorId)) {
    case INTEL:
        // Any of the three Intel driver lists qualifies, plus one further device id.
        return GpuIds::isLegacyIntel(deviceId) || GpuIds::isI965(deviceId) || GpuIds::isIris(deviceId)
            || deviceId == 0x4E71;
    case AMD:
        return GpuIds::isAmd(deviceId);
    default:
        return false;
    }
}

std::vector<int> GpuInfo::nodeNumbers(const std::vector<DrmDeviceNodes> &devices, const std::string &tag,
                                      const std::function<bool(const std::string &, int *, int *)> &nodeNumber)
{
    // Entries that are never matched keep -1.
    std::vector<int> numbers(4, -1);
    for (const DrmDeviceNodes &device : devices) {
        if (!device.primaryNode.empty() && device.tag == tag) {
            // The first matching entry that has a primary node gives slots 0 and 1. For example,
            // card0 at 226:0 makes them 226 and 0.
            nodeNumber(device.primaryNode, &numbers[0], &numbers[1]);
            break;
        }
    }
    for (const DrmDeviceNodes &device : devices) {
        // Searched separately, so the render node may come from a different entry with the same
        // tag. For example, renderD128 at 226:128 fills slots 2 and 3.
        if (!device.renderNode.empty() && device.tag == tag) {
            nodeNumber(device.renderNode, &numbers[2], &numbers[3]);
            break;
        }
    }
    return numbers;
}

int GpuInfo::getGpuVendorFromDrm()
{
    if (gGpuCheckCompleted)
        return gGpuVendor;
    // When no ids are found the vendor stays -1, and that answer is kept.
    if (cachedPciIds())
        gGpuVendor = gpuVendorFromPciId(gPciVendorId);
    gGpuCheckCompleted = true;
    return gGpuVendor;
}

bool GpuInfo::preferI965()
{
    return cachedPciIds() && gpuVendorFromPciId(gPciVendorId) == INTEL && GpuIds::isI965(gPciDeviceId);
}

bool GpuInfo::swrastMode()
{
    return cachedPciIds() && gpuVendorFromPciId(gPciVendorId) == ZHAOXIN;
}

bool GpuInfo::isIntelIrisGpu()
{
    int vendor = -1;
    int device = -1;
    // Probes anew on every call, without the cache.
    if (!getDri3PciIds(&vendor, &device))
        return false;
    return gpuVendorFromPciId(vendor) == INTEL && GpuIds::isIris(device);
}

bool GpuInfo::couldUsesDrmMode()
{
    // The Mali check comes first, so a Mali host never opens an X connection here. That is also
    // why drmModeUsable is given false.
    if (isCharDevice("/dev/mali0"))
        return false;
    return cachedPciIds() && drmModeUsable(gPciVendorId, gPciDeviceId, false);
}

bool GpuInfo::getDrmDeviceNodeNumber(int *primaryMajor, int *primaryMinor, int *renderMajor, int *renderMinor)
{
    // Null pointers return false before anything is written.
    if (!primaryMajor || !primaryMinor || !renderMajor || !renderMinor)
        return false;
    *primaryMajor = *primaryMinor = *renderMajor = *renderMinor = -1;
    // Its result is ignored; the cached numbers are checked directly, and on failure the outputs
    // keep the -1 written above.
    probeDrmNodeNumbers();
    if (gNodes[0] < 0 || gNodes[1] < 0 || gNodes[2] < 0 || gNodes[3] < 0)
        return false;
    *primaryMajor = gNodes[0];
    *primaryMinor = gNodes[1];
    *renderMajor = gNodes[2];
    *renderMinor = gNodes[3];
    return true;
}

} // namespace vexa::manager
