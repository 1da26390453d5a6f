#pragma once

#include <istream>
#include <string>

namespace vexa {
namespace network {

// A socket file left by an earlier run is removed so that bind can succeed; one
// that a live process still serves is left alone (and the bind fails).
std::string remove_socket_if_stale(const std::string& path);

// Whether a listing in the format of /proc/net/unix names `path` as bound.
bool socket_listed_in(std::istream& listing, const std::string& path);

} // namespace network
} // namespace vexa
