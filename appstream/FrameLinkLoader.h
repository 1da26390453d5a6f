#pragma once

#include "FrameLinkDecoder.h"

namespace vexa::appstream {

// The display-control library is found at run time, so that a desktop without
// it still gets everything else of the bridge.

// 0 when the library and its two entry points are loaded (or were already).
int loadFrameLink();
// 0; -1 for a null or empty path; -7 when it does not fit a socket address.
int setFrameLinkBindPath(const char* path);
// 0 when the library's server runs (or ran already), else -1.
int startFrameLink();
// Stops the library's server when it was started.
void stopFrameLinkServer();
// The library's callback table (its FrameLinkDecoder::getInstance), or null
// when the library is not loaded or offers none.
FrameLinkCallbacks* frameLinkDecoderInstance();

namespace framelink_detail {
// The loader's steps with the library name as a parameter, and a way back to
// "not loaded", for tests.
int loadFrameLinkLibrary(const char* name);
void resetFrameLink();
} // namespace framelink_detail

} // namespace vexa::appstream
