// The frame-buffer server's reply and record: any bytes either decode to a
// value that encodes back to the same bytes, or are refused.
#include "vexa/graphics/BoBufferRecord.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace vexa::graphics;
    if (auto record = decodeBoBufferRecord(data, size)) {
        const auto bytes = encodeBoBufferRecord(*record);
        if (size != bytes.size() || std::memcmp(bytes.data(), data, size) != 0)
            std::abort();
    } else if (size == kBoBufferRecordSize) {
        std::abort();
    }
    if (auto reply = decodeBoBufferReply(data, size)) {
        const auto bytes = encodeBoBufferReply(*reply);
        if (size != bytes.size() || std::memcmp(bytes.data(), data, size) != 0)
            std::abort();
    } else if (size == kBoBufferReplySize) {
        std::abort();
    }
    return 0;
}
