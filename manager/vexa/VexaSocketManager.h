#pragma once

#include "ConnectionBox.h"

#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

namespace vexa::manager {

class VexaMessageParser;
class VexaMessageReceiver;

// Reads one connection and hands each chunk to the connection's parser.
// The connection box owns it; a pending read holds it only weakly, so a
// connection that has left the box (its reader failed, or the worker went)
// is gone, and its late completion finds nothing to touch.
class VexaSocketManager : public std::enable_shared_from_this<VexaSocketManager>
{
public:
    // The container writes each message in one piece of at most this size.
    static constexpr size_t kBufferSize = 8192;

    VexaSocketManager(const std::shared_ptr<VexaMessageReceiver> &receiver, unsigned id,
                      const std::shared_ptr<ConnectionBox<VexaSocketManager>> &box,
                      const std::shared_ptr<VexaMessageParser> &parser);
    ~VexaSocketManager();

    VexaSocketManager(const VexaSocketManager &) = delete;
    VexaSocketManager &operator=(const VexaSocketManager &) = delete;

    // Arms one read into the buffer. The object must be owned by a
    // shared_ptr (the box's).
    void read_message();
    void on_response_read_data(const boost::system::error_code &error, size_t bytes);

private:
    std::shared_ptr<VexaMessageReceiver> m_receiver;
    unsigned m_id;
    std::shared_ptr<ConnectionBox<VexaSocketManager>> m_box;
    std::shared_ptr<VexaMessageParser> m_parser;
    std::array<unsigned char, kBufferSize> m_buffer;
    std::vector<unsigned char> m_chunk;
};

} // namespace vexa::manager
