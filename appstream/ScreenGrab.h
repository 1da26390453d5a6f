#pragma once

#include <string>

namespace vexa::appstream {

class DBusClient;

// Body of the detached screen-grab thread; `client` carries the start and
// stop codes to the container through the manager.
void runScreenGrab(std::string displayType, vexa::appstream::DBusClient* client);

} // namespace vexa::appstream
