#include "DrmDevice.h"

#include "DeviceTag.h"
#include "DrmDevices.h"
#include "UniqueFd.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include <xf86drm.h>
#include <wayland-client.h>
#include <xcb/xcb.h>
#include <xcb/dri2.h>
#include <xcb/dri3.h>

namespace vexa::appstream {

namespace {

const char kFallbackNode[] = "/dev/dri/card0";

std::once_flag g_deviceOnce;
int g_deviceFd = -1;
std::mutex g_authMutex;
int g_authenticatedFd = -1;

// Runs ask(connection, screen) on the default screen of the X server when it
// offers extension; the connection is closed afterwards in every case.
template <typename Ask>
void askXServer(xcb_extension_t* extension, Ask&& ask)
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (!c || xcb_connection_has_error(c)) {
        if (c)
            xcb_disconnect(c);
        return;
    }
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, extension);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (ext && ext->present && screen)
        ask(c, screen);
    xcb_disconnect(c);
}

// The device the X server renders with, opened through DRI3; -1 without.
int openDri3Device()
{
    int fd = -1;
    askXServer(&xcb_dri3_id, [&fd](xcb_connection_t* c, xcb_screen_t* screen) {
        xcb_dri3_open_reply_t* reply = xcb_dri3_open_reply(c, xcb_dri3_open(c, screen->root, 0), nullptr);
        if (reply) {
            if (reply->nfd == 1) {
                fd = xcb_dri3_open_reply_fds(c, reply)[0];
                fcntl(fd, F_SETFD, FD_CLOEXEC);
            }
            free(reply);
        }
    });
    return fd;
}

int chooseDevice()
{
    vexa::UniqueFd dri3(openDri3Device());
    if (!dri3.valid())
        return vexa::DrmDevices::openNode(kFallbackNode);
    const std::string path =
        chooseDrmPrimaryNode(vexa::DrmDevices::list(), vexa::DrmDevices::tagOf(dri3.get()), getenv("DRI_PRIME"));
    return vexa::DrmDevices::openNode(path);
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

// How long the compositor has to answer: the registry, and then the
// authentication itself.
constexpr auto kWaylandTimeout = std::chrono::milliseconds(1000);

struct WaylandState {
    wl_registry* registry = nullptr;
    wl_proxy* drm = nullptr;
    bool synced = false;
    bool authenticated = false;
};

void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t)
{
    auto* state = static_cast<WaylandState*>(data);
    if (!state->drm && std::strcmp(interface, "wl_drm") == 0)
        state->drm = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &kDrmInterface, 1));
}

void onGlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

// The events of wl_drm, in order; only "authenticated" matters.
struct DrmListener {
    void (*device)(void*, wl_proxy*, const char*);
    void (*format)(void*, wl_proxy*, uint32_t);
    void (*authenticated)(void*, wl_proxy*);
    void (*capabilities)(void*, wl_proxy*, uint32_t);
};
const DrmListener kDrmListener = {
    [](void*, wl_proxy*, const char*) {},
    [](void*, wl_proxy*, uint32_t) {},
    [](void* data, wl_proxy*) { static_cast<WaylandState*>(data)->authenticated = true; },
    [](void*, wl_proxy*, uint32_t) {},
};

void onSyncDone(void* data, wl_callback*, uint32_t)
{
    static_cast<WaylandState*>(data)->synced = true;
}
const wl_callback_listener kSyncListener = {onSyncDone};

// Dispatches the compositor's events until done() holds; false on a protocol
// or connection error, or when the deadline passes first. Unlike
// wl_display_roundtrip, a compositor that stops answering cannot hold us.
bool dispatchUntil(wl_display* display, const std::function<bool()>& done,
                   std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        if (wl_display_dispatch_pending(display) < 0)
            return false;
        if (done())
            return true;
        while (wl_display_prepare_read(display) != 0) {
            if (wl_display_dispatch_pending(display) < 0)
                return false;
        }
        wl_display_flush(display);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            wl_display_cancel_read(display);
            return false;
        }
        pollfd entry{wl_display_get_fd(display), POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(left));
        if (ready <= 0) {
            wl_display_cancel_read(display);
            if (ready < 0 && errno != EINTR)
                return false;
            continue;
        }
        if (wl_display_read_events(display) < 0)
            return false;
    }
}

// One round trip within the deadline: everything sent before is answered.
bool syncWithin(wl_display* display, WaylandState* state, std::chrono::steady_clock::time_point deadline)
{
    state->synced = false;
    wl_callback* callback = wl_display_sync(display);
    wl_callback_add_listener(callback, &kSyncListener, state);
    const bool ok = dispatchUntil(display, [state] { return state->synced; }, deadline);
    wl_callback_destroy(callback);
    return ok;
}

enum class WaylandAuth { NoWlDrm, Authenticated, Refused };

// Through the compositor's wl_drm: authenticated only when the compositor
// says so with its "authenticated" event, within the bound, and without a
// protocol error. No Wayland display, or one without wl_drm: NoWlDrm.
WaylandAuth authenticateWithWayland(unsigned int magic)
{
    wl_display* display = wl_display_connect(nullptr);
    if (!display)
        return WaylandAuth::NoWlDrm;
    WaylandState state;
    state.registry = wl_display_get_registry(display);
    wl_registry_add_listener(state.registry, &kRegistryListener, &state);
    const auto deadline = std::chrono::steady_clock::now() + kWaylandTimeout;
    WaylandAuth result = WaylandAuth::NoWlDrm;
    if (syncWithin(display, &state, deadline) && state.drm) {
        wl_proxy_add_listener(state.drm, reinterpret_cast<void (**)(void)>(const_cast<DrmListener*>(&kDrmListener)),
                              &state);
        wl_proxy_marshal(state.drm, 0, magic);
        // The compositor answers the request before the round trip that
        // follows it: no event by then is no authentication.
        const bool answered = syncWithin(display, &state, std::chrono::steady_clock::now() + kWaylandTimeout);
        result = answered && state.authenticated && wl_display_get_error(display) == 0 ? WaylandAuth::Authenticated
                                                                                       : WaylandAuth::Refused;
    } else if (state.drm || wl_display_get_error(display) != 0) {
        result = WaylandAuth::Refused;
    }
    if (state.drm)
        wl_proxy_destroy(state.drm);
    wl_registry_destroy(state.registry);
    wl_display_disconnect(display);
    return result;
}

int authenticateWithDri2(unsigned int magic)
{
    int result = -1;
    askXServer(&xcb_dri2_id, [&result, magic](xcb_connection_t* c, xcb_screen_t* screen) {
        xcb_dri2_authenticate_reply_t* reply =
            xcb_dri2_authenticate_reply(c, xcb_dri2_authenticate(c, screen->root, magic), nullptr);
        if (reply) {
            result = reply->authenticated ? 0 : -1;
            free(reply);
        }
    });
    return result;
}

} // namespace

std::string chooseDrmPrimaryNode(const std::vector<vexa::DrmDeviceNodes>& devices,
                                 const std::string& currentTag, const char* driPrime)
{
    const int chosen =
        vexa::DeviceTag::primeChoice(devices, currentTag, driPrime, vexa::DeviceTag::UntaggedCurrent::Choose);
    const std::string tag = chosen >= 0 ? devices[chosen].tag : currentTag;
    if (!tag.empty()) {
        for (const vexa::DrmDeviceNodes& d : devices) {
            if (!d.primaryNode.empty() && d.tag == tag)
                return d.primaryNode;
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
    switch (authenticateWithWayland(magic)) {
    case WaylandAuth::Authenticated:
        return 0;
    case WaylandAuth::Refused:
        return -1;
    case WaylandAuth::NoWlDrm:
        break;
    }
    return authenticateWithDri2(magic);
}

namespace {

// The device, authenticated once with the display server, so that it may
// open GEM names; -1 without one.
int authenticatedDevice()
{
    const int fd = openDrmDevice();
    if (fd < 0)
        return -1;
    std::lock_guard<std::mutex> lock(g_authMutex);
    drm_magic_t magic = 0;
    if (fd != g_authenticatedFd && drmGetMagic(fd, &magic) == 0 && magic != 0) {
        g_authenticatedFd = fd;
        authenticateDrmMagic(magic);
    }
    return fd;
}

// Opens the buffer the container names on the authenticated device, runs
// use(device, handle, size) and closes the handle again: the device
// descriptor lives as long as the process, handles left open would pile up
// on it. -1 without a device or when the name is unknown.
template <typename Use>
long long withBufferName(unsigned int name, Use&& use)
{
    const int fd = authenticatedDevice();
    if (fd < 0)
        return -1;
    drm_gem_open open{};
    open.name = name;
    if (drmIoctl(fd, DRM_IOCTL_GEM_OPEN, &open) != 0)
        return -1;
    const long long result = use(fd, open.handle, open.size);
    drm_gem_close closeArg{};
    closeArg.handle = open.handle;
    drmIoctl(fd, DRM_IOCTL_GEM_CLOSE, &closeArg);
    return result;
}

} // namespace

long long bufferNameSize(unsigned int name)
{
    return withBufferName(name, [](int, uint32_t, uint64_t size) { return static_cast<long long>(size); });
}

int bufferNameToFd(unsigned int name)
{
    // The dma-buf keeps the buffer alive once the handle is closed.
    return static_cast<int>(withBufferName(name, [](int fd, uint32_t handle, uint64_t) -> long long {
        int prime = -1;
        const int rc = drmPrimeHandleToFD(fd, handle, DRM_CLOEXEC, &prime);
        return rc == 0 ? prime : -1;
    }));
}

} // namespace vexa::appstream
