// Feeds arbitrary bytes to the decoders of the records the programs exchange
// with the container beside the control sockets': a record is accepted only
// at its exact size (a batch only as whole records), and encoding a decoded
// record gives back the same bytes.
#include "wire/AudioClientHeader.h"
#include "wire/CameraReply.h"
#include "wire/GrabShmRecord.h"
#include "wire/InputRecords.h"
#include "wire/SensorRecords.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace vexa::wire;

namespace {

void same(const void *a, const void *b, size_t size)
{
    // memcmp wants real pointers even for no bytes, and an empty batch
    // encodes to a vector whose data() is null.
    if (size != 0 && std::memcmp(a, b, size) != 0)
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

    namespace AudioClientHeader = vexa::wire::AudioClientHeader;
    int32_t word = 0;
    if (AudioClientHeader::decodeWord(data, size, &word) != (size == AudioClientHeader::kWordSize))
        std::abort();
    if (size == AudioClientHeader::kWordSize) {
        uint8_t again[AudioClientHeader::kWordSize];
        AudioClientHeader::encodeWord(word, again);
        same(again, data, size);
    }

    SensorRecord sensor;
    if (decodeSensorRecord(data, size, &sensor) != (size == SensorRecord::kSize))
        std::abort();
    if (size == SensorRecord::kSize) {
        uint8_t again[SensorRecord::kSize];
        encodeSensorRecord(sensor, again);
        same(again, data, size);
    }

    GpsRecord gps;
    if (decodeGpsRecord(data, size, &gps) != (size == GpsRecord::kSize))
        std::abort();
    if (size == GpsRecord::kSize) {
        uint8_t again[GpsRecord::kSize];
        encodeGpsRecord(gps, again);
        same(again, data, size);
    }

    CameraReply camera;
    if (decodeCameraReply(data, size, &camera) != (size == CameraReply::kSize))
        std::abort();
    if (size == CameraReply::kSize) {
        uint8_t again[CameraReply::kSize];
        encodeCameraReply(camera, again);
        same(again, data, size);
    }

    // The records made from any text stay within their size and padded.
    const std::string any(text, size);
    const SensorRecord made = makeSensorRecord(any, static_cast<int64_t>(size) - 64);
    if (made.text[SensorRecord::kSize - 1] != '\0')
        std::abort();
    (void)makeGpsRecord(any);
    return 0;
}
