/*
 * Copies the camera reply's three single bytes to and from the wire in field order, with no byte
 * order to handle.
 */
#include "wire/CameraReply.h"

namespace vexa {
namespace wire {

void encodeCameraReply(const CameraReply &reply, uint8_t *out)
{
    out[0] = reply.zero;
    out[1] = reply.status;
    out[2] = reply.number;
}

bool decodeCameraReply(const uint8_t *data, size_t size, CameraReply *out)
{
    // When the input is refused, out is left untouched.
    if (data == nullptr || out == nullptr || size != CameraReply::kSize)
        return false;
    out->zero = data[0];
    out->status = data[1];
    out->number = data[2];
    return true;
}

} // namespace wire
} // namespace vexa
