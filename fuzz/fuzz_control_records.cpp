// Feeds arbitrary bytes to the decoders of the display bridge's control
// records, as the container's side and the window-control clients send them:
// a record is accepted only at its exact size, every field is read within
// the record, and encoding a decoded record gives back the same bytes.
#include "wire/ControlRecords.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace vexa::wire;

namespace {

template <class Record>
void roundTrip(const uint8_t *data, size_t size, bool (*decode)(const uint8_t *, size_t, Record *),
               void (*encode)(const Record &, uint8_t *))
{
    Record record;
    const bool accepted = decode(data, size, &record);
    if (accepted != (size == sizeof(Record)))
        abort();
    if (!accepted)
        return;
    std::vector<uint8_t> again(sizeof(Record));
    encode(record, again.data());
    if (memcmp(again.data(), data, size) != 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    roundTrip<FrontControlCommand>(data, size, decodeFrontControlCommand, encodeFrontControlCommand);
    roundTrip<PropRecord>(data, size, decodePropRecord, encodePropRecord);
    roundTrip<VirtualDisplayRecord>(data, size, decodeVirtualDisplayRecord, encodeVirtualDisplayRecord);
    roundTrip<WindowControlRecord>(data, size, decodeWindowControlRecord, encodeWindowControlRecord);
    roundTrip<SkinKeycodeControlBuffer>(data, size, decodeSkinKeycodeControlBuffer, encodeSkinKeycodeControlBuffer);

    // The texts and fields the servers read out of a record of any content.
    std::vector<uint8_t> padded(WindowControlRecord::kSize, 0);
    memcpy(padded.data(), data, size < padded.size() ? size : padded.size());

    FrontControlCommand command;
    decodeFrontControlCommand(padded.data(), FrontControlCommand::kSize, &command);
    if (fixedFieldText(command.name, sizeof(command.name)).size() > sizeof(command.name)
        || fixedFieldText(command.path, sizeof(command.path)).size() > sizeof(command.path))
        abort();
    PropRecord prop;
    decodePropRecord(padded.data(), PropRecord::kSize, &prop);
    if (fixedFieldText(prop.key, sizeof(prop.key)).size() > 32 || fixedFieldText(prop.value, sizeof(prop.value)).size() > 92)
        abort();

    WindowControlRecord window;
    decodeWindowControlRecord(padded.data(), WindowControlRecord::kSize, &window);
    volatile uint64_t sink = window.startName().size();
    for (size_t offset = 0; offset <= WindowControlRecord::kSize + 8; ++offset)
        sink += window.u8At(offset) + window.u32At(offset) + static_cast<uint64_t>(window.i64At(offset));
    SkinKeycodeControlBuffer keys;
    if (decodeSkinKeycodeControlBuffer(window.bytesAt(8), SkinKeycodeControlBuffer::kWireSize, &keys))
        sink += static_cast<uint64_t>(keys.count);
    (void)sink;
    return 0;
}
