// The frame-buffer server's reply and record: any bytes either decode to a
// value that encodes back to the same bytes, or are refused.
#include "wire/BoBufferRecord.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace vexa::wire;
    if (auto record = decodeBoBufferRecord(data, size)) {
        const auto bytes = encodeBoBufferRecord(*record);
        if (size != bytes.size() || std::memcmp(bytes.data(), data, size) != 0)
            std::abort();
    } else if (size == BoBufferRecord::kSize) {
        std::abort();
    }
    if (auto reply = decodeBoBufferReply(data, size)) {
        const auto bytes = encodeBoBufferReply(*reply);
        if (size != bytes.size() || std::memcmp(bytes.data(), data, size) != 0)
            std::abort();
    } else if (size == BoBufferRecord::kReplySize) {
        std::abort();
    }
    return 0;
}
