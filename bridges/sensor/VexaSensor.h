#pragma once

#include "RecordBridge.h"
#include "SensordataGet.h"

namespace vexa::sensor {

// Runs the sensor socket on a thread of its own and ends the bridge with the
// user's container.
using VexaSensor = bridge::RecordBridge<SensordataGet>;

} // namespace vexa::sensor
