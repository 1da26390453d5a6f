#pragma once

#include "ContainerBridge.h"
#include "GpsdataGet.h"

namespace vexa::gps {

// Runs the GPS socket on a thread of its own and ends the bridge with the
// user's container.
using VexaGps = bridge::SingleWorkerBridge<GpsdataGet>;

} // namespace vexa::gps
