/*
 * Converts the key request buffer to and from its 260-byte little-endian wire form: a 4-byte count
 * at offset 0, then 64 four-byte key words from offset 4.
 */
#include "vexa/input/SkinKeycodeControlBuffer.h"

#include "vexa/input/LittleEndian.h"

using vexa::input::getLittleEndian;
using vexa::input::putLittleEndian;

bool decodeSkinKeycodeControlBuffer(const char *data, std::size_t size, SkinKeycodeControlBuffer *out)
{
    if (data == nullptr || out == nullptr || size != SkinKeycodeControlBuffer::kWireSize)
        return false;
    // The count is copied as sent, even when it is negative or above 64; buildKeyEvents clamps it
    // when it uses it.
    out->count = getLittleEndian<qint32>(data);
    for (int i = 0; i < SkinKeycodeControlBuffer::kMaxKeycodes; ++i)
        out->keycodes[i] = getLittleEndian<qint32>(data + 4 + 4 * i);
    return true;
}

void encodeSkinKeycodeControlBuffer(const SkinKeycodeControlBuffer &buffer, char *out)
{
    // The caller's out must hold kWireSize bytes; all 64 words are written whatever count says.
    putLittleEndian<qint32>(out, buffer.count);
    for (int i = 0; i < SkinKeycodeControlBuffer::kMaxKeycodes; ++i)
        putLittleEndian<qint32>(out + 4 + 4 * i, buffer.keycodes[i]);
}
