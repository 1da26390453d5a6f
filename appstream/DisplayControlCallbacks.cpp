/*
 * Implements the callbacks the display-control library makes into the bridge. Layer and window
 * reports collect in two process-wide lists behind one mutex, and a post or commit swaps a list
 * out and passes it to the composer set through setDisplayControlComposer. The composer is called
 * only after the lock is released. The window size getters read atomics set by
 * setDisplayControlWindowSize, grab-buffer calls go to the shared grabber helper under its own
 * mutex, and magic authentication goes to the DRM device code. Each callback body runs inside
 * guardedCall, and results start at -1 unless the body sets them.
 */
#include "DisplayControlCallbacks.h"

#include "DrmDevice.h"
#include "GrabberHelper.h"
#include "GuardedCall.h"
#include "LogThrottle.h"
#include "SysLog.h"
#include "vexa/graphics/Layer.h"
#include "vexa/graphics/LayerComposer.h"
#include "vexa/graphics/WindowRecord.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace vexa::appstream {

namespace {

using vexa::appstream::graphics::Layer;
using vexa::appstream::graphics::LayerComposer;
using vexa::appstream::graphics::WindowRecord;

// Layers and windows the container may report before it commits them. A
// frame has a few layers and a window per application display; what comes
// past these bounds is dropped, so that reports without a commit cannot
// grow the bridge without end.
constexpr size_t kMaxLayers = 256;
constexpr size_t kMaxWindows = 256;

// The library may call from several threads at once; the lists and the
// composer slot are only touched under this lock, and no socket wait happens
// while it is held.
struct CallbackState
{
    std::mutex mutex;
    std::vector<Layer> layers;
    std::vector<WindowRecord> windows;
    std::shared_ptr<LayerComposer> composer;
    // Says what was dropped, one line a second.
    vexa::LogThrottle dropped;
};

// A function-local static, so it is built on first use, and C++ builds it only once even when
// several library threads arrive first together.
CallbackState& state()
{
    static CallbackState s;
    return s;
}

// Read by the library's size getters and written by setDisplayControlWindowSize without a lock;
// both read 0 until a size is set.
std::atomic<int> g_windowWidth{0};
std::atomic<int> g_windowHeight{0};

// A null name becomes an empty string. The int buffer is reinterpreted as unsigned, so -1 becomes
// 4294967295. Alpha starts fully opaque, and crop and screen keep their defaults unless the caller
// sets them.
Layer makeLayer(const char* name, int buffer, int rwidth, int rheight, int stride, int bpp)
{
    Layer layer;
    layer.name = name ? name : "";
    layer.buffer = static_cast<uint32_t>(buffer);
    layer.rwidth = rwidth;
    layer.rheight = rheight;
    layer.stride = stride;
    layer.bpp = bpp;
    layer.alpha = 1.0f;
    return layer;
}

// Appends item to the list that waits for the next commit, unless the list
// already holds `max` (called under the state's lock).
template <typename T>
void append(std::vector<T>& list, T item, size_t max, const char* what)
{
    if (list.size() < max) {
        list.push_back(std::move(item));
        return;
    }
    // With the layer bound this logs "More than 256 layers before a commit; one is dropped." The
    // item itself is lost, while the list already held keeps its first 256.
    state().dropped.log(LOG_ERR, what, "display control: More than %zu %s before a commit; one is dropped.", max,
                        what);
}

void append(std::vector<Layer>& layers, Layer layer)
{
    append(layers, std::move(layer), kMaxLayers, "layers");
}

void append(std::vector<WindowRecord>& windows, WindowRecord window)
{
    append(windows, std::move(window), kMaxWindows, "windows");
}

// Takes a pointer to a member so one body serves both lists; the append overload chosen by T
// supplies the matching bound and log word.
template <typename T>
void collect(std::vector<T> CallbackState::*list, T item)
{
    CallbackState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    append(s.*list, std::move(item));
}

// Empties the list into *taken and returns the composer of that moment (null
// without one): both are taken under the lock, the composer is then called
// without it.
template <typename T>
std::shared_ptr<LayerComposer> takeCollected(std::vector<T> CallbackState::*list, std::vector<T>* taken)
{
    CallbackState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Swapping leaves the caller's vector in the state, so taken must arrive empty, as the
    // callers' fresh locals do, or its old items would be queued for the next commit.
    taken->swap(s.*list);
    return s.composer;
}

} // namespace

// The posted layer joins those added since the last commit, and all of them go to the composer as
// one frame. For example, after two onAddLayer calls, a post sends three layers. If the list is
// already full, the posted layer itself is the one dropped. Without a composer the list is still
// emptied and -1 is returned.
int onPostLayer(int buffer, int rwidth, int rheight, int stride, int bpp)
{
    int result = -1;
    guardedCall("display control: onPostLayer", [&] {
        CallbackState& s = state();
        std::vector<Layer> layers;
        std::shared_ptr<LayerComposer> composer;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            append(s.layers, makeLayer(nullptr, buffer, rwidth, rheight, stride, bpp));
            layers.swap(s.layers);
            composer = s.composer;
        }
        // The lock is released before compose runs, so a slow composer does not stall adds or
        // commits arriving on other library threads.
        result = composer ? composer->compose(layers) : -1;
    });
    return result;
}

// The eight rectangle values become crop and screen Rects in left, top, right, bottom order.
void onAddLayer(const char* name, int buffer, int rwidth, int rheight, int stride, int bpp, int cropLeft,
                int cropTop, int cropRight, int cropBottom, int screenLeft, int screenTop, int screenRight,
                int screenBottom)
{
    guardedCall("display control: onAddLayer", [&] {
        Layer layer = makeLayer(name, buffer, rwidth, rheight, stride, bpp);
        layer.crop = Rect{cropLeft, cropTop, cropRight, cropBottom};
        layer.screen = Rect{screenLeft, screenTop, screenRight, screenBottom};
        collect(&CallbackState::layers, std::move(layer));
    });
}

// Answers 0 whatever happens: without a composer the collected layers are simply discarded, and
// the result of compose is ignored.
int onCommitLayers()
{
    guardedCall("display control: onCommitLayers", [] {
        std::vector<Layer> layers;
        if (const std::shared_ptr<LayerComposer> composer = takeCollected(&CallbackState::layers, &layers))
            composer->compose(layers);
    });
    return 0;
}

int onGetWindowWidth()
{
    return g_windowWidth.load();
}

int onGetWindowHeight()
{
    return g_windowHeight.load();
}

// Fixed answers, independent of the window size or of any composer.
int onGetRefreshRate()
{
    return 60;
}

int onGetParamA()
{
    return 100;
}

int onGetParamB()
{
    return 100;
}

void onAddWindow(const char* name, int id, int g1, int g2, int g3, int g4, int g5, int g6)
{
    guardedCall("display control: onAddWindow", [&] {
        WindowRecord window;
        window.name = name ? name : "";
        window.id = id;
        window.geometry = {g1, g2, g3, g4, g5, g6};
        collect(&CallbackState::windows, std::move(window));
    });
}

// Like onCommitLayers, but for windows and submit_windows; it always answers 0.
int onCommitWindows()
{
    guardedCall("display control: onCommitWindows", [] {
        std::vector<WindowRecord> windows;
        if (const std::shared_ptr<LayerComposer> composer = takeCollected(&CallbackState::windows, &windows))
            composer->submit_windows(windows);
    });
    return 0;
}

// All grab calls serialise on g_grabberMutex, and each answers -1 while no helper exists. The
// casts to unsigned wrap negative values rather than reject them.
int onUpdateGrabBuffer(int a, int b, int c, int d, int e, int f)
{
    int result = -1;
    guardedCall("display control: onUpdateGrabBuffer", [&] {
        std::lock_guard<std::mutex> lock(g_grabberMutex);
        if (g_grabberHelper)
            result = g_grabberHelper->updateBuffer(static_cast<unsigned>(a), static_cast<unsigned>(b), c, d, e, f);
    });
    return result;
}

void onRegisterGrabBuffer(int id)
{
    guardedCall("display control: onRegisterGrabBuffer", [&] {
        std::lock_guard<std::mutex> lock(g_grabberMutex);
        if (g_grabberHelper)
            g_grabberHelper->registerBuffer(static_cast<unsigned>(id));
    });
}

// The DRM side answers 0 only when the display server accepted the magic; a magic of 0 gets -1
// without contacting any server.
int onAuthenticateMagic(uint32_t magic)
{
    int result = -1;
    guardedCall("display control: onAuthenticateMagic", [&] {
        result = authenticateDrmMagic(magic);
    });
    return result;
}

int onUpdateGrabImage(int a, int b, int c, int d, unsigned int e, int f)
{
    int result = -1;
    guardedCall("display control: onUpdateGrabImage", [&] {
        std::lock_guard<std::mutex> lock(g_grabberMutex);
        if (g_grabberHelper)
            result = g_grabberHelper->updateImage(static_cast<unsigned>(a), b, c, d, static_cast<int>(e), f);
    });
    return result;
}

// A null table is ignored.
void fillDisplayControlCallbacks(FrameLinkCallbacks* table)
{
    if (table == nullptr)
        return;
    table->onPostLayer = onPostLayer;
    table->onAddLayer = onAddLayer;
    table->onCommitLayers = onCommitLayers;
    table->onGetWindowWidth = onGetWindowWidth;
    table->onGetWindowHeight = onGetWindowHeight;
    table->onGetRefreshRate = onGetRefreshRate;
    table->onGetParamA = onGetParamA;
    table->onGetParamB = onGetParamB;
    table->onAddWindow = onAddWindow;
    table->onCommitWindows = onCommitWindows;
    table->onUpdateGrabBuffer = onUpdateGrabBuffer;
    table->onRegisterGrabBuffer = onRegisterGrabBuffer;
    table->onAuthenticateMagic = onAuthenticateMagic;
    table->onUpdateGrabImage = onUpdateGrabImage;
}

// A post that already copied the old composer keeps it alive until its compose returns. Setting
// null makes later posts answer -1 and commits drop what was collected.
void setDisplayControlComposer(std::shared_ptr<LayerComposer> composer)
{
    CallbackState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.composer = std::move(composer);
}

void setDisplayControlWindowSize(int width, int height)
{
    g_windowWidth.store(width);
    g_windowHeight.store(height);
}

} // namespace vexa::appstream
