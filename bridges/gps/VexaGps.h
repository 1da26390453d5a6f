#pragma once

#include "RecordBridge.h"
#include "GpsdataGet.h"

namespace vexa::gps {

// Runs the GPS socket on a thread of its own and ends the bridge with the
// user's container.
using VexaGps = bridge::RecordBridge<GpsdataGet>;

} // namespace vexa::gps
