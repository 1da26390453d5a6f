#pragma once

#include "ConnectionMap.h"

namespace vexa::appstream {
namespace network {

// Connections by id: the event runtime's connection map. An entry may be the
// last owner of its connection, so erasing it can close a socket.
template <typename Connection>
using Connections = vexa::ConnectionMap<Connection>;

} // namespace network
} // namespace vexa::appstream
