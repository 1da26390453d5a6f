// Feeds arbitrary bytes to the decoders of the records the programs write to
// the container beside the control sockets': a record is accepted only at
// its exact size (a batch only as whole records), and encoding a decoded
// record gives back the same bytes.
#include "wire/GrabShmRecord.h"
#include "wire/InputRecords.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace vexa::wire;

namespace {

void same(const void *a, const void *b, size_t size)
{
    if (std::memcmp(a, b, size) != 0)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);

    InputEventRecord event;
    if (decodeInputEventRecord(text, size, &event) != (size == InputEventRecord::kSize))
        std::abort();

    std::vector<InputEventRecord> batch;
    if (decodeInputEventBatch(text, size, &batch) != (size % InputEventRecord::kSize == 0))
        std::abort();
    if (size % InputEventRecord::kSize == 0) {
        const std::vector<char> again = encodeInputEventBatch(batch);
        if (again.size() != size)
            std::abort();
        same(again.data(), data, size);
    }

    DeviceDescription description;
    if (DeviceDescription::decode(text, size, &description) != (size == DeviceDescription::kSize))
        std::abort();
    if (size == DeviceDescription::kSize)
        same(description.encode().data(), data, size);

    GrabShmRecord grab;
    if (decodeGrabShmRecord(data, size, &grab) != (size == GrabShmRecord::kSize))
        std::abort();
    if (size == GrabShmRecord::kSize) {
        uint8_t again[GrabShmRecord::kSize];
        encodeGrabShmRecord(grab, again);
        same(again, data, size);
    }
    return 0;
}
