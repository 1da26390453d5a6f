#pragma once

#include "ConnectionMap.h"

namespace vexa::manager {

// The live connections of the event socket, by id: the event runtime's
// connection map. The box holds the only lasting reference to each
// connection: erasing an entry ends that connection.
template<typename T>
using ConnectionBox = vexa::ConnectionMap<T>;

} // namespace vexa::manager
