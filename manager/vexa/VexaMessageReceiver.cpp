/*
 * Wraps one accepted local stream socket. Setting it up stores it, makes it non-blocking and sets
 * its send buffer; a failing step becomes a boost::system::system_error named after that step. The
 * caller arms reads one at a time. Closing happens on request or in the destructor.
 */
#include "VexaMessageReceiver.h"

#include <boost/system/system_error.hpp>

namespace vexa::manager {

namespace {

constexpr int kSendBufferSize = 65536;

void throwIf(const boost::system::error_code &error, const char *step)
{
    if (error)
        throw boost::system::system_error(error, step);
}

} // namespace

VexaMessageReceiver::VexaMessageReceiver(const std::shared_ptr<Socket> &socket)
{
    initBoostSocket(socket);
}

VexaMessageReceiver::~VexaMessageReceiver()
{
    // A destructor must not throw, so an error from the close is dropped here.
    try {
        closeSocket();
    } catch (...) {
    }
}

void VexaMessageReceiver::initBoostSocket(const std::shared_ptr<Socket> &socket)
{
    m_socket = socket;
    boost::system::error_code error;
    socket->non_blocking(true, error);
    throwIf(error, "non_blocking");
    socket->set_option(boost::asio::socket_base::send_buffer_size(kSendBufferSize), error);
    throwIf(error, "set_option");
}

void VexaMessageReceiver::async_read_socket_data(const ReadHandler &handler,
                                                 const boost::asio::mutable_buffers_1 &buffer)
{
    m_socket->async_read_some(buffer, handler);
}

void VexaMessageReceiver::closeSocket()
{
    if (!m_socket || !m_socket->is_open())
        return;
    boost::system::error_code error;
    m_socket->close(error);
    throwIf(error, "close");
}

} // namespace vexa::manager
