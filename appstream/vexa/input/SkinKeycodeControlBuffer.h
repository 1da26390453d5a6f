#pragma once

#include <QMetaType>
#include <QtGlobal>

#include <cstddef>

// A key request from a desktop window: `count` words follow, each a key code
// in bits 0-9 and the key state (1 pressed, 0 released) in bit 10.
struct SkinKeycodeControlBuffer
{
    static constexpr int kMaxKeycodes = 64;
    static constexpr std::size_t kWireSize = 260;

    qint32 count;
    qint32 keycodes[kMaxKeycodes];
};
static_assert(sizeof(SkinKeycodeControlBuffer) == SkinKeycodeControlBuffer::kWireSize,
              "the key request buffer is 260 bytes on the window-control socket");

Q_DECLARE_METATYPE(SkinKeycodeControlBuffer)

// Reads the buffer from exactly 260 little-endian bytes; any other size is
// refused, so a short or overlong record never fills the buffer partly.
bool decodeSkinKeycodeControlBuffer(const char *data, std::size_t size, SkinKeycodeControlBuffer *out);

// The 260 little-endian bytes of `buffer`.
void encodeSkinKeycodeControlBuffer(const SkinKeycodeControlBuffer &buffer, char *out);
