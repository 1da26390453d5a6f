#pragma once

#include "wire/ControlRecords.h"

#include <QList>
#include <QMetaType>
#include <QtGlobal>

#include <vector>

namespace vexa::appstream {

// One input event as it travels from the hub's synthesis to the devices;
// the devices turn it into the kernel's 24-byte record on the wire.
struct EventData
{
    quint16 type;
    quint16 code;
    qint32 value;
    qint64 sec;
    qint64 usec;
};
static_assert(sizeof(EventData) == 24, "EventData is registered as a 24-byte value type");

// A key request as the window-control socket hands it to the hub; queued
// connections carry it under this name.
using SkinKeycodeControlBuffer = vexa::wire::SkinKeycodeControlBuffer;

namespace input {

// Queued connections copy their arguments; both types must be known to Qt
// by name before the first batch crosses threads. Safe to call more than once.
void registerEventDataMetaTypes();

// The kernel's input event records of a whole batch, in list order, back to
// back, so that the batch leaves in one write and a reader never sees half
// of it.
std::vector<char> encodeInputEvents(const QList<EventData> &events);

} // namespace input
} // namespace vexa::appstream

// Declared under their full names. The short names the signals carry them
// by are registered by qRegisterMetaType: registerEventDataMetaTypes(), the
// hub and the window-control server.
Q_DECLARE_METATYPE(vexa::appstream::EventData)
Q_DECLARE_METATYPE(vexa::appstream::SkinKeycodeControlBuffer)
