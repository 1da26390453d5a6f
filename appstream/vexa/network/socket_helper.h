#pragma once

#include <string>

namespace vexa::appstream {
namespace network {

// A socket file left by an earlier run is removed so that bind can succeed; one
// that a live process still serves is left alone (and the bind fails).
std::string remove_socket_if_stale(const std::string& path);

} // namespace network
} // namespace vexa::appstream
