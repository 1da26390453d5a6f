/*
 * Loads the display-control library at run time with dlopen and resolves initFrameLink and
 * stopFrameLink. The handle, the two entry points, the started flag and the bind path share one
 * process-wide state behind a mutex. The expected order is load, set the bind path, start, then
 * stop. frameLinkDecoderInstance resolves the callback table's getter anew on each call.
 * resetFrameLink stops, unloads and clears everything, and errors go to stdout prefixed "emulator:
 * ERROR: ".
 */
#include "FrameLinkLoader.h"

#include "UnixSocket.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace vexa::appstream {

namespace {

// Itanium-mangled FrameLinkDecoder::getInstance().
const char kGetInstanceSymbol[] = "_ZN16FrameLinkDecoder11getInstanceEv";
const char kLibraryName[] = "libFrameLink";

struct LibraryState
{
    std::mutex mutex;
    void* handle = nullptr;
    InitFrameLinkFunction init = nullptr;
    StopFrameLinkFunction stop = nullptr;
    bool started = false;
    // Handed to init exactly as stored; it holds whatever setFrameLinkBindPath last copied in.
    char bindPath[4096] = {};
};

LibraryState& state()
{
    static LibraryState s;
    return s;
}

// The attribute lets the compiler check the format arguments like printf's.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));

void report(const char* format, ...)
{
    std::fputs("emulator: ERROR: ", stdout);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void* findSymbol(void* handle, const char* symbolName, std::string* error)
{
    if (handle == nullptr) {
        *error = "NULL library pointer";
        return nullptr;
    }
    if (symbolName == nullptr || *symbolName == '\0') {
        *error = "NULL or empty symbolName";
        return nullptr;
    }
    // Clears any earlier error, so that a null from dlsym is paired with the error it caused. A
    // symbol whose value is null also returns null, which is why dlerror decides the message.
    dlerror();
    void* symbol = dlsym(handle, symbolName);
    if (symbol == nullptr) {
        const char* text = dlerror();
        *error = text ? text : "symbol not found";
    }
    return symbol;
}

} // namespace

int framelink_detail::loadFrameLinkLibrary(const char* name)
{
    LibraryState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A library already loaded answers 0 without loading again, even when another name is asked
    // for.
    if (s.handle != nullptr)
        return 0;

    std::string file = name ? name : "";
    // "libFrameLink" becomes "libFrameLink.so", while a name with any dot, such as
    // "libFrameLink.so.1", is used as given and left to dlopen's search.
    if (file.find('.') == std::string::npos)
        file += ".so";
    void* handle = dlopen(file.c_str(), RTLD_LAZY);
    if (handle == nullptr) {
        const char* text = dlerror();
        report("Could not load display control library [%s]: %s", file.c_str(), text ? text : "");
        return -1;
    }

    std::string error;
    auto init = reinterpret_cast<InitFrameLinkFunction>(findSymbol(handle, "initFrameLink", &error));
    const char* missing = init ? nullptr : "initFrameLink";
    StopFrameLinkFunction stop = nullptr;
    if (!missing) {
        stop = reinterpret_cast<StopFrameLinkFunction>(findSymbol(handle, "stopFrameLink", &error));
        if (!stop)
            missing = "stopFrameLink";
    }
    // Both entry points are required, and the handle is closed on failure so that a later call can
    // retry from scratch.
    if (missing) {
        report("display control: Could not find required symbol (%s): %s", missing, error.c_str());
        report("Display control library could not be initialized!");
        dlclose(handle);
        return -1;
    }
    s.handle = handle;
    s.init = init;
    s.stop = stop;
    return 0;
}

void framelink_detail::resetFrameLink()
{
    LibraryState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // stop is called only when the server was started.
    if (s.started && s.stop)
        s.stop();
    if (s.handle)
        dlclose(s.handle);
    s.handle = nullptr;
    s.init = nullptr;
    s.stop = nullptr;
    s.started = false;
    s.bindPath[0] = '\0';
}

int loadFrameLink()
{
    return framelink_detail::loadFrameLinkLibrary(kLibraryName);
}

int setFrameLinkBindPath(const char* path)
{
    // Answers -1 for a null or empty path and -7 for one longer than the socket path limit; the
    // copy includes the terminating null.
    if (path == nullptr || *path == '\0')
        return -1;
    const size_t length = std::strlen(path);
    if (length > vexa::unixsocket::kMaxPathLength)
        return -7;
    LibraryState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::memcpy(s.bindPath, path, length + 1);
    return 0;
}

int startFrameLink()
{
    LibraryState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.handle == nullptr) {
        report("Can't start display control without support libraries");
        return -1;
    }
    if (s.started)
        return 0;
    // init signals failure with 0, and started stays false, so a later start tries again.
    if (s.init(s.bindPath) == 0) {
        report("Can't start display control?");
        return -1;
    }
    s.started = true;
    return 0;
}

void stopFrameLinkServer()
{
    LibraryState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.started)
        return;
    s.stop();
    s.started = false;
}

FrameLinkCallbacks* frameLinkDecoderInstance()
{
    LibraryState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.handle == nullptr)
        return nullptr;
    std::string error;
    using GetInstanceFunction = FrameLinkCallbacks* (*)();
    // Resolved on every call by its mangled name; null while no library is loaded or the symbol is
    // absent.
    auto getInstance = reinterpret_cast<GetInstanceFunction>(findSymbol(s.handle, kGetInstanceSymbol, &error));
    return getInstance ? getInstance() : nullptr;
}

} // namespace vexa::appstream
