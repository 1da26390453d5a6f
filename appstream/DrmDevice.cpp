#include "DrmDevice.h"

#include "DeviceTag.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <xf86drm.h>
#include <wayland-client.h>
#include <xcb/xcb.h>
#include <xcb/dri2.h>
#include <xcb/dri3.h>

namespace {

const char kFallbackNode[] = "/dev/dri/card0";
constexpr int kMaxDevices = 32;

std::once_flag g_deviceOnce;
int g_deviceFd = -1;
std::mutex g_authMutex;
int g_authenticatedFd = -1;

int openNode(const std::string& path)
{
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == EINVAL) {
        fd = open(path.c_str(), O_RDWR);
        if (fd >= 0)
            fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return fd;
}

std::string tagOfFd(int fd)
{
    drmDevicePtr device = nullptr;
    if (drmGetDevice2(fd, 0, &device) != 0 || !device)
        return std::string();
    std::string tag = drmDeviceTag(device);
    drmFreeDevice(&device);
    return tag;
}

std::vector<DrmNodeInfo> listDevices()
{
    drmDevicePtr devices[kMaxDevices] = {};
    const int count = drmGetDevices2(0, devices, kMaxDevices);
    std::vector<DrmNodeInfo> out;
    for (int i = 0; i < count && i < kMaxDevices; ++i) {
        DrmNodeInfo info;
        info.tag = drmDeviceTag(devices[i]);
        if (devices[i]->available_nodes & (1 << DRM_NODE_PRIMARY))
            info.primary = devices[i]->nodes[DRM_NODE_PRIMARY];
        if (devices[i]->available_nodes & (1 << DRM_NODE_RENDER))
            info.render = devices[i]->nodes[DRM_NODE_RENDER];
        out.push_back(info);
    }
    if (count > 0)
        drmFreeDevices(devices, count < kMaxDevices ? count : kMaxDevices);
    return out;
}

// The device the X server renders with, opened through DRI3; -1 without.
int openDri3Device()
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (!c || xcb_connection_has_error(c)) {
        if (c)
            xcb_disconnect(c);
        return -1;
    }
    int fd = -1;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_dri3_id);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (ext && ext->present && screen) {
        xcb_dri3_open_reply_t* reply =
            xcb_dri3_open_reply(c, xcb_dri3_open(c, screen->root, 0), nullptr);
        if (reply) {
            if (reply->nfd == 1) {
                fd = xcb_dri3_open_reply_fds(c, reply)[0];
                fcntl(fd, F_SETFD, FD_CLOEXEC);
            }
            free(reply);
        }
    }
    xcb_disconnect(c);
    return fd;
}

int chooseDevice()
{
    const int dri3 = openDri3Device();
    if (dri3 < 0)
        return openNode(kFallbackNode);
    const std::string path =
        chooseDrmPrimaryNode(listDevices(), tagOfFd(dri3), getenv("DRI_PRIME"));
    const int fd = openNode(path);
    close(dri3);
    return fd;
}

// wl_drm is not part of libwayland; only its name, its authenticate request
// and the shape of its events matter to us.
const wl_message kDrmRequests[] = {
    {"authenticate", "u", nullptr},
};
const wl_message kDrmEvents[] = {
    {"device", "s", nullptr},
    {"format", "u", nullptr},
    {"authenticated", "", nullptr},
    {"capabilities", "2u", nullptr},
};
const wl_interface kDrmInterface = {"wl_drm", 1, 1, kDrmRequests, 4, kDrmEvents};

struct RegistryState {
    wl_registry* registry = nullptr;
    wl_proxy* drm = nullptr;
};

void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t)
{
    auto* state = static_cast<RegistryState*>(data);
    if (!state->drm && std::strcmp(interface, "wl_drm") == 0)
        state->drm = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &kDrmInterface, 1));
}

void onGlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

// -1 when there is no Wayland display or it offers no wl_drm, else 0.
int authenticateWithWayland(unsigned int magic)
{
    wl_display* display = wl_display_connect(nullptr);
    if (!display)
        return -1;
    RegistryState state;
    state.registry = wl_display_get_registry(display);
    wl_registry_add_listener(state.registry, &kRegistryListener, &state);
    wl_display_roundtrip(display);
    int result = -1;
    if (state.drm) {
        wl_proxy_marshal(state.drm, 0, magic);
        wl_display_roundtrip(display);
        wl_display_flush(display);
        wl_display_roundtrip(display);
        wl_proxy_destroy(state.drm);
        result = 0;
    }
    wl_registry_destroy(state.registry);
    wl_display_disconnect(display);
    return result;
}

int authenticateWithDri2(unsigned int magic)
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (!c || xcb_connection_has_error(c)) {
        if (c)
            xcb_disconnect(c);
        return -1;
    }
    int result = -1;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_dri2_id);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (ext && ext->present && screen) {
        xcb_dri2_authenticate_reply_t* reply =
            xcb_dri2_authenticate_reply(c, xcb_dri2_authenticate(c, screen->root, magic), nullptr);
        if (reply) {
            result = reply->authenticated ? 0 : -1;
            free(reply);
        }
    }
    xcb_disconnect(c);
    return result;
}

} // namespace

std::string drmDeviceTag(const _drmDevice* device)
{
    if (!device)
        return std::string();
    if (device->bustype == DRM_BUS_PCI && device->businfo.pci) {
        const drmPciBusInfo* pci = device->businfo.pci;
        return DeviceTag::pci(pci->domain, pci->bus, pci->dev, pci->func);
    }
    if (device->bustype == DRM_BUS_PLATFORM && device->businfo.platform)
        return DeviceTag::platform(device->businfo.platform->fullname);
    return std::string();
}

std::string chooseDrmPrimaryNode(const std::vector<DrmNodeInfo>& devices,
                                 const std::string& currentTag, const char* driPrime)
{
    std::string tag = currentTag;
    if (driPrime) {
        const std::string prime = driPrime;
        for (const DrmNodeInfo& d : devices) {
            if (d.render.empty() || d.tag.empty())
                continue;
            if (prime == "1" ? d.tag != currentTag : DeviceTag::matches(d.tag, prime)) {
                tag = d.tag;
                break;
            }
        }
    }
    if (!tag.empty()) {
        for (const DrmNodeInfo& d : devices) {
            if (!d.primary.empty() && d.tag == tag)
                return d.primary;
        }
    }
    return kFallbackNode;
}

int openDrmDevice()
{
    std::call_once(g_deviceOnce, [] { g_deviceFd = chooseDevice(); });
    return g_deviceFd;
}

int authenticateDrmMagic(unsigned int magic)
{
    if (magic == 0)
        return -1;
    if (authenticateWithWayland(magic) == 0)
        return 0;
    return authenticateWithDri2(magic);
}

int bufferNameToFd(unsigned int name)
{
    const int fd = openDrmDevice();
    if (fd < 0)
        return -1;
    {
        std::lock_guard<std::mutex> lock(g_authMutex);
        drm_magic_t magic = 0;
        if (fd != g_authenticatedFd && drmGetMagic(fd, &magic) == 0 && magic != 0) {
            g_authenticatedFd = fd;
            authenticateDrmMagic(magic);
        }
    }
    drm_gem_open open{};
    open.name = name;
    if (drmIoctl(fd, DRM_IOCTL_GEM_OPEN, &open) != 0)
        return -1;
    int prime = -1;
    const int rc = drmPrimeHandleToFD(fd, open.handle, DRM_CLOEXEC, &prime);
    // The dma-buf keeps the buffer alive; the handle would only pile up on
    // the device descriptor that lives as long as the process.
    drm_gem_close closeArg{};
    closeArg.handle = open.handle;
    drmIoctl(fd, DRM_IOCTL_GEM_CLOSE, &closeArg);
    return rc == 0 ? prime : -1;
}
