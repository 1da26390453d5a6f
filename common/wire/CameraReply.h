#pragma once

#include <cstddef>
#include <cstdint>

namespace vexa {
namespace wire {

// The manager's reply to a camera request, sent in one message with the
// open device's descriptor when there is one: a zero byte, the status (0
// when a descriptor is attached) and the device's number (its low byte).
struct CameraReply
{
    static constexpr size_t kSize = 3;

    uint8_t zero = 0;
    uint8_t status = 0;
    uint8_t number = 0;
};
static_assert(sizeof(CameraReply) == CameraReply::kSize, "the camera reply is 3 bytes");

void encodeCameraReply(const CameraReply &reply, uint8_t *out);
// Exactly 3 bytes; any other size is refused.
bool decodeCameraReply(const uint8_t *data, size_t size, CameraReply *out);

} // namespace wire
} // namespace vexa
