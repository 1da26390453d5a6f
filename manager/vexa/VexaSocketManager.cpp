#include "VexaSocketManager.h"

#include "SysLog.h"
#include "VexaMessageParser.h"
#include "VexaMessageReceiver.h"

#include <boost/asio/buffer.hpp>

#include <vector>

namespace vexa::manager {

VexaSocketManager::VexaSocketManager(const std::shared_ptr<VexaMessageReceiver> &receiver, unsigned id,
                                     const std::shared_ptr<ConnectionBox<VexaSocketManager>> &box,
                                     const std::shared_ptr<VexaMessageParser> &parser)
    : m_receiver(receiver)
    , m_id(id)
    , m_box(box)
    , m_parser(parser)
{
}

VexaSocketManager::~VexaSocketManager()
{
    // A pending read points into m_buffer. Closing the socket here, before
    // the buffer goes, ends that read even when someone else still holds the
    // receiver.
    try {
        m_receiver->closeSocket();
    } catch (...) {
    }
}

void VexaSocketManager::read_message()
{
    std::weak_ptr<VexaSocketManager> weak = shared_from_this();
    m_receiver->async_read_socket_data(
        [weak](const boost::system::error_code &error, size_t bytes) {
            if (std::shared_ptr<VexaSocketManager> self = weak.lock())
                self->on_response_read_data(error, bytes);
        },
        boost::asio::buffer(m_buffer));
}

void VexaSocketManager::on_response_read_data(const boost::system::error_code &error, size_t bytes)
{
    const int id = static_cast<int>(m_id);
    if (error) {
        // End of stream included: the container closed its end.
        m_box->erase(id);
        return;
    }
    // The copy reuses its memory from read to read: a fresh 8 KB vector per
    // read would cost more in the allocator than the copy itself.
    m_chunk.assign(m_buffer.begin(), m_buffer.begin() + bytes);
    if (m_parser->process_socket_data(m_chunk)) {
        read_message();
        return;
    }
    SysLog::log(LOG_ERR, "VexaSocketManager::on_response_read_data: process socket data fail.");
    m_box->erase(id);
}

} // namespace vexa::manager
