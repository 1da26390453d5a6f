// Feeds arbitrary bytes to the file watcher's splitting of an inotify read
// into events, as one read of the descriptor would fill its buffer. The
// names in it are those of files the container's side can create.
#include "FileInotifyWatcher.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    alignas(inotify_event) static char buffer[vexa::filewatcher::FileInotifyWatcher::kReadBufferSize];
    alignas(inotify_event) static char slot[vexa::filewatcher::FileInotifyWatcher::kSlotSize];
    const size_t length = std::min(size, sizeof buffer);
    std::memcpy(buffer, data, length);
    int offset = 0;
    int end = int(length);
    while (const inotify_event *event =
               vexa::filewatcher::FileInotifyWatcher::takeEvent(buffer, offset, end, slot, sizeof slot)) {
        // Everything of the event lies within the slot.
        volatile char last = event->len ? event->name[event->len - 1] : 0;
        (void)last;
    }
    return 0;
}
