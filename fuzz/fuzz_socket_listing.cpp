// Feeds arbitrary text to the check whether a socket file is still served:
// the listing of bound sockets holds the paths that the container's side
// binds, so its lines are not ours to trust. The first line is the path
// asked about, the rest the listing.
#include "UnixSocket.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>


extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const auto newline = text.find('\n');
    const std::string path = text.substr(0, newline);
    std::istringstream listing(newline == std::string::npos ? std::string() : text.substr(newline + 1));
    const bool listed = vexa::unixsocket::listsBoundPath(listing, path);
    // A listing that ends in the path itself always names it.
    std::istringstream own(text.substr(newline == std::string::npos ? 0 : newline + 1) + "\nx " + path);
    if (path.find('\n') == std::string::npos && !vexa::unixsocket::listsBoundPath(own, path))
        __builtin_trap();
    (void)listed;
    return 0;
}
