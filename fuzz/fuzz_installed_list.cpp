// Feeds arbitrary bytes to the file watcher's reading of the container's
// list of installed applications (installed.json, written by the container).
#include "DesktopData.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vexa::filewatcher::DesktopData::hasInstalledApps(QByteArray(reinterpret_cast<const char *>(data), int(size)));
    return 0;
}
