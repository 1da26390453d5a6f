/*
 * Picks an OpenGL ES renderer library from facts about the host processor, opens it with dlopen
 * and publishes its entry points for calls made from other threads. probeCpuFacts gathers shell
 * output and the cpuinfo text, chooseRenderer maps them to a library name and a shared-memory
 * flag, and loadRendererLibrary fills a copy of the entry points and publishes it under the
 * exclusive lock. Callers reach the entry points only through withEntryPoints, which holds the
 * same lock shared, so loading and unloading wait for any call under way. startRenderer loads the
 * library, then initialises, starts and shows the renderer.
 */
#include "Renderer.h"

#include "SysLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <dlfcn.h>

namespace vexa::appstream {

namespace renderer {
namespace {

std::string lower(std::string text)
{
    // Each char goes through unsigned char before tolower, since a negative char value would be
    // outside the range tolower accepts.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool containsNoCase(const std::string &text, const char *needle)
{
    // Both sides are lowered, so a needle "ABC" matches "xabcx"; an empty needle matches any text.
    return lower(text).find(lower(needle)) != std::string::npos;
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> result;
    std::istringstream stream(text);
    std::string line;
    // getline splits on newline; a last line without one is still kept, and empty text gives no
    // lines, so the checks built on this then find nothing.
    while (std::getline(stream, line))
        result.push_back(line);
    return result;
}

bool anyLineHasBoth(const std::string &text, const char *a, const char *b)
{
    // Both parts must be on one line, in any order and case; the first on one line and the second
    // on the next does not count.
    for (const std::string &line : lines(text)) {
        if (containsNoCase(line, a) && containsNoCase(line, b))
            return true;
    }
    return false;
}

// The first cpuinfo line that reads as "Hardware : <word>" decides; its word
// must begin with "Kirin990".
bool hardwareIsKirin990(const std::string &cpuinfo)
{
    for (const std::string &line : lines(cpuinfo)) {
        char value[256] = {};
        // A space in the format matches any run of whitespace, or none, so a tab before the colon
        // still fits; %255s takes one blank-free word of at most 255 chars, leaving room for the
        // null in value.
        if (sscanf(line.c_str(), "Hardware : %255s", value) == 1)
            return strncmp(value, "Kirin990", 8) == 0;
    }
    return false;
}

void *lookUp(void *handle, const char *name)
{
    return dlsym(handle, name);
}

} // namespace

namespace detail {

std::shared_mutex &entryPointsLock()
{
    // A function-local static is built once, on first use, even when two threads arrive together,
    // so the lock exists before any load or call.
    static std::shared_mutex lock;
    return lock;
}

// Written only under the lock held exclusively.
EntryPoints &mutableEntryPoints()
{
    static EntryPoints points;
    return points;
}

const EntryPoints &publishedEntryPoints()
{
    // The same object as mutableEntryPoints, seen read-only; readers must hold entryPointsLock
    // shared while they use it.
    return mutableEntryPoints();
}

} // namespace detail

Choice chooseRenderer(const CpuFacts &facts)
{
    vexa::SysLog::log(LOG_DEBUG, "FT1500 CHECK result=%s", facts.lscpuPhytium.c_str());
    // The first lscpu output is tested before cpuinfo; both spellings, with and without the
    // hyphen, lead to the same library without shared memory.
    if (containsNoCase(facts.lscpuPhytium, "FT-1500") || containsNoCase(facts.lscpuPhytium, "FT1500"))
        return {"libOpenglRender_ft1500.so", false};

    vexa::SysLog::log(LOG_DEBUG, "VirtualDisplaySocketManager: Try to detect cpu type.");
    if (!facts.cpuinfoReadable) {
        vexa::SysLog::log(LOG_ERR, "VirtualDisplaySocketManager: Failed to read cpuinfo.");
    } else {
        for (const std::string &line : lines(facts.cpuinfo)) {
            // Only lines beginning with "model name" at their first column are searched; the name
            // may stand anywhere after that.
            if (line.compare(0, 10, "model name") == 0
                && (containsNoCase(line, "FT1500") || containsNoCase(line, "FT-1500"))) {
                vexa::SysLog::log(LOG_INFO, "VirtualDisplaySocketManager: CPU type FT1500a detected.");
                return {"libOpenglRender_ft1500.so", false};
            }
        }
    }

    // Only this choice sets the shared-memory flag, which later makes the shared-memory entry
    // point required.
    const Choice wayland{"libOpenglRender_wayland.so", true};
    if (containsNoCase(facts.lscpuKirin, "Kirin 990") || containsNoCase(facts.lscpuKirin, "Kirin990"))
        return wayland;
    // Each cpuinfo test goes through this wrapper: with cpuinfo unreadable it logs and counts as
    // no match, so one unreadable file logs up to four more errors besides the one above.
    const auto cpuinfoCheck = [&](auto check) {
        if (!facts.cpuinfoReadable) {
            vexa::SysLog::log(LOG_ERR, "ContainerManager: Failed to read cpuinfo.");
            return false;
        }
        return check();
    };
    if (cpuinfoCheck([&] { return hardwareIsKirin990(facts.cpuinfo); }))
        return wayland;
    if (cpuinfoCheck([&] { return anyLineHasBoth(facts.cpuinfo, "Kirin", "990"); }))
        return wayland;
    if (cpuinfoCheck([&] { return anyLineHasBoth(facts.cpuinfo, "PANGU", "M900"); }))
        return wayland;
    // This lscpu test is reached only after every earlier lscpu and cpuinfo test failed.
    if (containsNoCase(facts.lscpuKirin, "Kirin 9006C"))
        return wayland;
    if (cpuinfoCheck([&] { return anyLineHasBoth(facts.cpuinfo, "Kirin", "9006C"); }))
        return wayland;
    // The fallback when no test matched, also without shared memory.
    return {"libOpenglRender.so", false};
}

int read_file(const char *command, char *buffer)
{
    // A null or empty command, or a null buffer, returns -1 without running anything and leaves
    // the buffer untouched.
    if (!command || !*command || !buffer)
        return -1;
    // The "e" mode flag opens the pipe close-on-exec, so programs started later do not inherit it.
    FILE *pipe = popen(command, "re");
    if (!pipe) {
        printf("error, cannot popen cmd: %s\n", command);
        return -1;
    }
    // The buffer is taken to hold 1024 bytes; one is kept for the terminating null, so at most
    // 1023 bytes are collected.
    constexpr size_t kBufferSize = 1024;
    size_t used = 0;
    buffer[0] = '\0';
    char line[512];
    while (fgets(line, sizeof(line), pipe)) {
        size_t length = strlen(line);
        if (length > 0 && line[length - 1] == '\n')
            line[--length] = '\0';
        // Lines are joined with no separator once their newline is cut; the first empty line ends
        // the read, so output after a blank line is ignored.
        if (length == 0)
            break;
        // room is at least 1 here because the loop stops once used reaches 1023. Example: used
        // 1000 and a 50-byte line give take 23, used 1023, and the loop ends.
        const size_t room = kBufferSize - 1 - used;
        const size_t take = std::min(length, room);
        memcpy(buffer + used, line, take);
        used += take;
        buffer[used] = '\0';
        if (used >= kBufferSize - 1) {
            printf("get enough results, return\n");
            break;
        }
    }
    pclose(pipe);
    // The count leaves out the null; output whose first line is empty gives 0, which probeCpuFacts
    // treats like failure.
    return static_cast<int>(used);
}

CpuFacts probeCpuFacts()
{
    CpuFacts facts;
    char buffer[1024] = {};
    // Only a positive count stores the text, so a failed command and one with no matching line
    // both leave the string empty.
    if (read_file("lscpu | grep -i Phytium", buffer) > 0)
        facts.lscpuPhytium = buffer;
    // read_file clears the buffer too when it runs; this also covers its early -1 return.
    buffer[0] = '\0';
    if (read_file("lscpu | grep -i Kirin", buffer) > 0)
        facts.lscpuKirin = buffer;
    QFile cpuinfo(QStringLiteral("/proc/cpuinfo"));
    // readAll takes the whole file; when it cannot be opened, cpuinfoReadable is cleared and
    // chooseRenderer logs and skips every cpuinfo test.
    if (cpuinfo.open(QIODevice::ReadOnly | QIODevice::Text))
        facts.cpuinfo = cpuinfo.readAll().toStdString();
    else
        facts.cpuinfoReadable = false;
    return facts;
}

int loadRendererLibrary(const std::string &library, bool sharedMemory)
{
    // The entry points are taken into a copy and published whole, under the
    // lock that every call holds while it runs.
    std::unique_lock<std::shared_mutex> lock(detail::entryPointsLock());
    // Working on a copy leaves the published entry points as they were until the end, and the
    // exclusive lock keeps every withEntryPoints caller out meanwhile.
    EntryPoints points = detail::mutableEntryPoints();
    vexa::SysLog::log(LOG_DEBUG, "dlopen start");
    // A handle already open is kept and only its entry points are looked up again; library is
    // opened only when none is loaded.
    if (!points.handle) {
        points.handle = dlopen(library.c_str(), RTLD_LAZY);
        if (!points.handle) {
            const char *error = dlerror();
            fprintf(stderr, "%s\n", error ? error : "");
            vexa::SysLog::log(LOG_DEBUG, "dl handle null, dlerror = %s", error ? error : "");
            return -1;
        }
    }
    points.sharedMemory = sharedMemory;

    vexa::SysLog::log(LOG_DEBUG, "dlsym start");
    // Clears any earlier error, so the dlerror read after the lookups reports only a failure among
    // them, and of those only the last.
    dlerror();
    void *handle = points.handle;
    points.init = reinterpret_cast<InitFn>(lookUp(handle, "android_initOpenglesEmulation"));
    points.start = reinterpret_cast<StartFn>(lookUp(handle, "android_startOpenglesRenderer"));
    points.hide = reinterpret_cast<HideFn>(lookUp(handle, "android_hideOpenglesWindow"));
    points.show = reinterpret_cast<ShowFn>(lookUp(handle, "android_showOpenglesWindow"));
    points.redraw = reinterpret_cast<RedrawFn>(lookUp(handle, "android_redrawOpenglesWindow"));
    points.stop = reinterpret_cast<StopFn>(lookUp(handle, "android_stopOpenglesRenderer"));
    points.updateWindowAttri = reinterpret_cast<UpdateWindowAttriFn>(lookUp(handle, "android_updateWindowAttri"));
    points.deleteWindowAttri = reinterpret_cast<DeleteWindowAttriFn>(lookUp(handle, "android_deleteWindowAttri"));
    // Looked up only when shared memory is asked for; otherwise it stays null and is not required.
    points.prepareShmData = sharedMemory
        ? reinterpret_cast<PrepareShmDataFn>(lookUp(handle, "android_prepareShmData"))
        : nullptr;
    points.setSupportDynamicSize =
        reinterpret_cast<SetSupportDynamicSizeFn>(lookUp(handle, "android_setSupportDynamicSize"));
    const char *pending = dlerror();
    const std::string error = pending ? pending : "";

    // Each missing symbol gets its own log line, all carrying the one saved error text.
    if (!error.empty()) {
        const char *e = error.c_str();
        if (!points.init)
            vexa::SysLog::log(LOG_DEBUG, "dlsym failed! error =%s, android_init_es_Emulation ", e);
        if (!points.start)
            vexa::SysLog::log(LOG_DEBUG, "dlsym failed! error =%s, android_start_es_Renderer ", e);
        if (!points.stop)
            vexa::SysLog::log(LOG_DEBUG, "dlsym failed! error =%s, android_stop_es_Renderer ", e);
        if (!points.show)
            vexa::SysLog::log(LOG_DEBUG, "dlsym failed! error =%s, android_show_es_Window ", e);
        if (!points.hide)
            vexa::SysLog::log(LOG_DEBUG, "dlsym failed! error =%s, android_hide_es_Window ", e);
        if (!points.redraw)
            vexa::SysLog::log(LOG_DEBUG, "dlsym failed! error =%s, android_redraw_es_Window ", e);
        if (!points.updateWindowAttri)
            vexa::SysLog::log(LOG_DEBUG, "dlsym failed! error =%s, android_update_window_attri ", e);
        if (!points.deleteWindowAttri)
            vexa::SysLog::log(LOG_DEBUG, "dlsym failed! error =%s, android_delete_window_attri ", e);
        if (sharedMemory && !points.prepareShmData) {
            const char *fresh = dlerror();
            vexa::SysLog::log(LOG_DEBUG, "dlsym failed! error =%s, android_prepare_shm_data ", fresh ? fresh : "");
        }
        if (!points.setSupportDynamicSize)
            vexa::SysLog::log(LOG_DEBUG, "dlsym failed! error =%s, android_set_support_dynamic_size ", e);
    }

    // stop and setSupportDynamicSize are not required: the library is accepted without them, they
    // stay null, and callers test them before use.
    const bool complete = points.init && points.start && points.hide && points.show && points.redraw
        && points.updateWindowAttri && points.deleteWindowAttri && (!sharedMemory || points.prepareShmData);
    if (!complete) {
        if (!error.empty()) {
            fprintf(stderr, "%s\n", error.c_str());
            vexa::SysLog::log(LOG_DEBUG, "dlsym failed! error = %s ", error.c_str());
        }
        // The handle is closed and the published entry points reset to empty, so withEntryPoints
        // sees nothing loaded rather than a half-filled set.
        dlclose(points.handle);
        detail::mutableEntryPoints() = EntryPoints();
        return -2;
    }
    detail::mutableEntryPoints() = points;
    return 0;
}

void unloadRenderer()
{
    // Waits for every call under way.
    std::unique_lock<std::shared_mutex> lock(detail::entryPointsLock());
    EntryPoints &points = detail::mutableEntryPoints();
    if (points.handle)
        dlclose(points.handle);
    // Back to defaults, so a later load opens a library again rather than reusing the closed
    // handle.
    points = EntryPoints();
}

} // namespace renderer

int loadRenderer()
{
    // The result is loadRendererLibrary's: 0, -1 or -2.
    const renderer::Choice choice = renderer::chooseRenderer(renderer::probeCpuFacts());
    return renderer::loadRendererLibrary(choice.library, choice.sharedMemory);
}

int startRenderer(int width, int height)
{
    const QByteArray home = qgetenv("HOME");
    // A marker file under the user's config folder skips loading and starting and reports success;
    // with HOME unset or empty it is not looked for.
    if (!home.isEmpty() && QFileInfo::exists(QString::fromLocal8Bit(home) + QStringLiteral("/.config/vexa/no_call_emugl"))) {
        vexa::SysLog::log(LOG_INFO, " no need call emugl.");
        return 0;
    }
    if (loadRenderer() < 0) {
        vexa::SysLog::log(LOG_ERR, " OpenGLES emulation library mismatch. Be sure to use the correct version.");
        return -1;
    }
    // Runs under the shared lock, so an unload waits until initialising, starting and showing are
    // done.
    return renderer::withEntryPoints([width, height](const renderer::EntryPoints &points) {
        return renderer::startLoaded(points, width, height);
    });
}

namespace renderer {

int startLoaded(const EntryPoints &points, int width, int height)
{
    if (!points.init) {
        vexa::SysLog::log(LOG_ERR, " android_init_es_Emulation == NULL.");
        return -2;
    }
    // Each step has its own code, so a caller can tell which failed: -2 no init, -3 init failed,
    // -4 no start, -5 start failed, -6 no show.
    if (points.init() != 0) {
        fputs("Failed to initialize Opengles Emulation\n", stderr);
        return -3;
    }
    vexa::SysLog::log(LOG_DEBUG, " Start OpenGLES renderer.");
    if (!points.start) {
        vexa::SysLog::log(LOG_ERR, " android_start_es_Renderer == NULL.");
        return -4;
    }
    // Passed by address to start, which may write the version it provides; they are only logged.
    int major = 2;
    int minor = 0;
    if (points.start(width, height, &major, &minor) != 0) {
        fputs("Failed to start Opengles Renderer\n", stderr);
        return -5;
    }
    vexa::SysLog::log(LOG_DEBUG, " gles_major_version = %d", major);
    vexa::SysLog::log(LOG_DEBUG, " gles_minor_version = %d", minor);
    if (!points.show) {
        vexa::SysLog::log(LOG_ERR, " android_show_es_Window == NULL.");
        return -6;
    }
    // Shows at the origin with the framebuffer the size of the window, rotation 0, dpr 1.0 and
    // zRotation 0; whatever show returns, 0 is reported.
    points.show(0, 0, width, height, width, height, 0, 1.0f, 0.0f);
    return 0;
}

} // namespace renderer

} // namespace vexa::appstream
