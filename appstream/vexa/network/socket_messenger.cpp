#include "vexa/network/socket_messenger.h"

#include "FdIo.h"
#include "SysLog.h"

#include <sys/socket.h>

#include <cerrno>

namespace vexa::appstream {
namespace network {

template <typename Protocol>
void BaseSocketMessenger<Protocol>::setup_socket(std::shared_ptr<Socket> const& socket)
{
    socket_ = socket;
    socket_fd_ = socket_->native_handle();
    socket_->non_blocking(true);
    socket_->set_option(boost::asio::socket_base::send_buffer_size(65536));
}

// The whole call holds the send mutex: two callers on two threads must never
// interleave their bytes, or a peer reading fixed-size records loses step.
template <typename Protocol>
void BaseSocketMessenger<Protocol>::send(const char* data, std::size_t size)
{
    const int fd = socket_fd_;
    std::lock_guard<std::mutex> lock(send_mutex_);
    std::size_t written = 0;
    const int result = writeAll(fd, data, size, static_cast<int>(stall_timeout.count()), &written);
    if (result == -ETIMEDOUT) {
        // The rest cannot follow in order any more; end the stream so the
        // peer sees an end rather than a torn record followed by others.
        SysLog::log(LOG_INFO, "socket %d: peer read nothing for %d ms, %zu of %zu bytes unsent; closing", fd,
                    static_cast<int>(stall_timeout.count()), size - written, size);
        ::shutdown(fd, SHUT_RDWR);
    }
    // Any other failure is a peer that has gone: what it cannot take is
    // dropped.
}

template class BaseSocketMessenger<boost::asio::local::stream_protocol>;

LocalSocketMessenger::LocalSocketMessenger(std::shared_ptr<boost::asio::local::stream_protocol::socket> const& socket)
{
    setup_socket(socket);
}

} // namespace network
} // namespace vexa::appstream
