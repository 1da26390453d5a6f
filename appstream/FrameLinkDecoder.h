#pragma once

#include <cstdint>

// The callback table of the display-control library. The library owns the
// table; the bridge fills these fourteen entries, in this order, once the
// library's server runs. The library calls them from its own threads.
struct FrameLinkCallbacks
{
    int (*onPostLayer)(int buffer, int rwidth, int rheight, int stride, int bpp);
    void (*onAddLayer)(const char* name, int buffer, int rwidth, int rheight, int stride, int bpp, int cropLeft,
                       int cropTop, int cropRight, int cropBottom, int screenLeft, int screenTop, int screenRight,
                       int screenBottom);
    int (*onCommitLayers)();
    int (*onGetWindowWidth)();
    int (*onGetWindowHeight)();
    int (*onGetRefreshRate)();
    int (*onGetParamA)();
    int (*onGetParamB)();
    void (*onAddWindow)(const char* name, int id, int g1, int g2, int g3, int g4, int g5, int g6);
    int (*onCommitWindows)();
    int (*onUpdateGrabBuffer)(int a, int b, int c, int d, int e, int f);
    void (*onRegisterGrabBuffer)(int id);
    int (*onAuthenticateMagic)(uint32_t magic);
    int (*onUpdateGrabImage)(int a, int b, int c, int d, unsigned int e, int f);
};

// Defined by the display-control library alone; the bridge reaches it through
// the loaded library (FrameLinkLoader.h), never by linking.
class FrameLinkDecoder
{
public:
    static FrameLinkCallbacks* getInstance();
};

// The library's plain entry points.
extern "C" {
typedef int (*InitFrameLinkFunction)(const char* bindPath);
typedef void (*StopFrameLinkFunction)();
}
