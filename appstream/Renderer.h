#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

namespace vexa::appstream {

// The OpenGL ES renderer library, loaded at run time by the processor's
// family. Its state is process-wide: the window-control server passes display
// attributes, shared-memory and dynamic-size requests to it.
namespace renderer {

using InitFn = int (*)();
using StartFn = int (*)(int width, int height, int *major, int *minor);
using HideFn = int (*)();
using ShowFn = int (*)(int x, int y, int width, int height, int fbWidth, int fbHeight, int rotation, float dpr,
                       float zRotation);
using RedrawFn = int (*)();
using StopFn = void (*)();
using UpdateWindowAttriFn = int (*)(int id, int64_t value, uint32_t a, int32_t b, int32_t c, int32_t d, int flag);
using DeleteWindowAttriFn = int (*)(int id);
using PrepareShmDataFn = int (*)(int id, uint32_t value, int flag);
using SetSupportDynamicSizeFn = int (*)(int id, uint32_t a, uint32_t b, uint32_t c, uint32_t flag);

struct EntryPoints
{
    void *handle = nullptr;
    bool sharedMemory = false;
    InitFn init = nullptr;
    StartFn start = nullptr;
    HideFn hide = nullptr;
    ShowFn show = nullptr;
    RedrawFn redraw = nullptr;
    StopFn stop = nullptr;
    UpdateWindowAttriFn updateWindowAttri = nullptr;
    DeleteWindowAttriFn deleteWindowAttri = nullptr;
    PrepareShmDataFn prepareShmData = nullptr;
    SetSupportDynamicSizeFn setSupportDynamicSize = nullptr;
};

// Runs use with the loaded entry points while the library cannot be loaded
// or unloaded: the window-control thread calls the renderer while the main
// thread loads it, and a library unloaded under a call would pull the code
// from under it. Returns what use returns.
template <typename Use>
auto withEntryPoints(Use &&use) -> decltype(use(std::declval<const EntryPoints &>()));

struct Choice
{
    std::string library;
    bool sharedMemory = false;
};

// The host facts the choice rests on: the output of "lscpu | grep -i
// Phytium", of "lscpu | grep -i Kirin", and the text of /proc/cpuinfo
// (cpuinfoReadable false when it could not be opened).
struct CpuFacts
{
    std::string lscpuPhytium;
    std::string lscpuKirin;
    std::string cpuinfo;
    bool cpuinfoReadable = true;
};

Choice chooseRenderer(const CpuFacts &facts);
CpuFacts probeCpuFacts();

// Runs a shell command and collects its output lines end to end (at most
// 1023 bytes) into buffer; the number of bytes, or -1.
int read_file(const char *command, char *buffer);

// Opens library (a name the dynamic linker searches, or a path) and takes the
// entry points: 0, -1 when it cannot be opened, -2 when a required entry point
// is missing (the library is closed again).
int loadRendererLibrary(const std::string &library, bool sharedMemory);
// Closes the library and forgets its entry points, once no call is under way.
void unloadRenderer();

// Initialises, starts and shows the loaded renderer: 0, or -2 to -6.
int startLoaded(const EntryPoints &points, int width, int height);

namespace detail {
std::shared_mutex &entryPointsLock();
const EntryPoints &publishedEntryPoints();
} // namespace detail

template <typename Use>
auto withEntryPoints(Use &&use) -> decltype(use(std::declval<const EntryPoints &>()))
{
    std::shared_lock<std::shared_mutex> lock(detail::entryPointsLock());
    return use(detail::publishedEntryPoints());
}

} // namespace renderer

// The library for this processor, loaded: 0, -1 or -2.
int loadRenderer();
// Loads the renderer and starts it with a window of this size: 0, or -1 to -6.
int startRenderer(int width, int height);

} // namespace vexa::appstream
