#pragma once

#include "wire/LittleEndian.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The fixed-size little-endian records of the display bridge's control
// sockets. Each has one struct whose size is pinned, one encoder and one
// decoder; a decoder takes exactly the record's size and refuses any other,
// so a short or overlong buffer never fills a record partly.
namespace vexa {
namespace wire {

// vexa_front_control: mouse, wake-up and the frame-buffer server's socket.
struct FrontControlCommand
{
    static constexpr size_t kSize = 276;
    static constexpr int32_t kConnectBoServer = 1;
    static constexpr int32_t kMouseEvent = 4;
    static constexpr int32_t kWakeup = 5;

    int32_t command;
    int32_t a0;
    int32_t a1;
    int32_t a2;
    int32_t a3;
    char name[128];
    char path[128];
};
static_assert(sizeof(FrontControlCommand) == FrontControlCommand::kSize, "front-control command is 276 bytes");

void encodeFrontControlCommand(const FrontControlCommand &command, uint8_t *out);
bool decodeFrontControlCommand(const uint8_t *data, size_t size, FrontControlCommand *out);

// vexa_set_prop: one key and value for the hub's property table.
struct PropRecord
{
    static constexpr size_t kSize = 124;

    char key[32];
    char value[92];
};
static_assert(sizeof(PropRecord) == PropRecord::kSize, "property record is 124 bytes");

void encodePropRecord(const PropRecord &record, uint8_t *out);
bool decodePropRecord(const uint8_t *data, size_t size, PropRecord *out);

// vexa_window_control: a command for one virtual display. The payload's
// meaning depends on the command; its fields are read by their offset in the
// whole record, always within the record.
struct WindowControlRecord
{
    static constexpr size_t kSize = 280;
    static constexpr size_t kPayloadOffset = 8;
    static constexpr size_t kPayloadSize = kSize - kPayloadOffset;

    enum Command : uint32_t {
        CONTROL_START_APP = 1,
        CONTROL_FOCUS_RESET = 2,
        CONTROL_MOUSE_EVENT = 4,
        CONTROL_KEYBOARD_EVENT = 6,
        CONTROL_WINDOW_ATTRIBUTES = 7,
        CONTROL_DELETE_DISPLAY = 8,
        CONTROL_PREPARE_SHM = 9,
        CONTROL_SET_DYNAMIC_SIZE = 10,
    };

    uint32_t command;
    uint32_t id;
    uint8_t payload[kPayloadSize];

    // Field readers by offset in the record (offset >= 8); a field that would
    // pass the record's end reads as 0.
    uint8_t u8At(size_t offset) const;
    uint32_t u32At(size_t offset) const;
    int32_t i32At(size_t offset) const;
    int64_t i64At(size_t offset) const;
    // The start name at offset 24, at most 256 bytes.
    std::string startName() const;
    const uint8_t *bytesAt(size_t offset) const { return payload + (offset - kPayloadOffset); }

    void setU32At(size_t offset, uint32_t value);
    void setI64At(size_t offset, int64_t value);
};
static_assert(sizeof(WindowControlRecord) == WindowControlRecord::kSize, "window-control record is 280 bytes");

void encodeWindowControlRecord(const WindowControlRecord &record, uint8_t *out);
bool decodeWindowControlRecord(const uint8_t *data, size_t size, WindowControlRecord *out);

// A display's geometry as the display-control library reports it: six
// values, passed on to the display's socket as they came.
struct DisplayGeometry
{
    int32_t g1 = 0;
    int32_t g2 = 0;
    int32_t g3 = 0;
    int32_t g4 = 0;
    int32_t g5 = 0;
    int32_t g6 = 0;
};

// Written to a display's own socket: its name, id, geometry and status.
struct VirtualDisplayRecord
{
    static constexpr size_t kSize = 160;

    char name[128];
    uint32_t id;
    int32_t g6;
    int32_t g1;
    int32_t g2;
    int32_t g3;
    int32_t g4;
    int32_t g5;
    int32_t status;
};
static_assert(sizeof(VirtualDisplayRecord) == VirtualDisplayRecord::kSize, "virtual display record is 160 bytes");

// The record of a display; a name of 128 bytes or more leaves the name field
// zero, as the peer expects a terminated name or none.
VirtualDisplayRecord makeVirtualDisplayRecord(const std::string &name, uint32_t id, const DisplayGeometry &geometry,
                                              int status);
void encodeVirtualDisplayRecord(const VirtualDisplayRecord &record, uint8_t *out);
bool decodeVirtualDisplayRecord(const uint8_t *data, size_t size, VirtualDisplayRecord *out);

// A key request from a desktop window, the payload of a window-control
// record's CONTROL_KEYBOARD_EVENT at offset 8: `count` words follow, each a
// key code in bits 0-9 and the key state (1 pressed, 0 released) in bit 10.
struct SkinKeycodeControlBuffer
{
    static constexpr int kMaxKeycodes = 64;
    static constexpr size_t kWireSize = 260;

    int32_t count;
    int32_t keycodes[kMaxKeycodes];
};
static_assert(sizeof(SkinKeycodeControlBuffer) == SkinKeycodeControlBuffer::kWireSize,
              "the key request buffer is 260 bytes on the window-control socket");

void encodeSkinKeycodeControlBuffer(const SkinKeycodeControlBuffer &buffer, uint8_t *out);
bool decodeSkinKeycodeControlBuffer(const uint8_t *data, size_t size, SkinKeycodeControlBuffer *out);

} // namespace wire
} // namespace vexa
