#pragma once

#include "FrameLinkDecoder.h"

#include <cstdint>
#include <memory>

namespace vexa::appstream {

namespace graphics {
class LayerComposer;
}

// What the display-control library calls back into the bridge, from its own
// threads. Layers and windows are collected until a post or a commit.
int onPostLayer(int buffer, int rwidth, int rheight, int stride, int bpp);
void onAddLayer(const char* name, int buffer, int rwidth, int rheight, int stride, int bpp, int cropLeft,
                int cropTop, int cropRight, int cropBottom, int screenLeft, int screenTop, int screenRight,
                int screenBottom);
int onCommitLayers();
int onGetWindowWidth();
int onGetWindowHeight();
int onGetRefreshRate();
int onGetParamA();
int onGetParamB();
void onAddWindow(const char* name, int id, int g1, int g2, int g3, int g4, int g5, int g6);
int onCommitWindows();
int onUpdateGrabBuffer(int a, int b, int c, int d, int e, int f);
void onRegisterGrabBuffer(int id);
int onAuthenticateMagic(uint32_t magic);
int onUpdateGrabImage(int a, int b, int c, int d, unsigned int e, int f);

// Fills the library's table with the fourteen callbacks above, in order.
void fillDisplayControlCallbacks(FrameLinkCallbacks* table);
// Until a composer is set, posts answer -1 and commits only forget.
void setDisplayControlComposer(std::shared_ptr<vexa::appstream::graphics::LayerComposer> composer);
void setDisplayControlWindowSize(int width, int height);

} // namespace vexa::appstream
