#include "vexa/network/socket_messenger.h"

#include "FdIo.h"
#include "SysLog.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

namespace vexa::appstream {
namespace network {

template <typename Protocol>
void BaseSocketMessenger<Protocol>::setup_socket(std::shared_ptr<Socket> const& socket)
{
    socket_ = socket;
    socket_fd_ = Fd(std::make_shared<int>(socket_->native_handle()));
    socket_->non_blocking(true);
    socket_->set_option(boost::asio::socket_base::send_buffer_size(65536));
}

// The whole call holds the send mutex: two callers on two threads must never
// interleave their bytes, or a peer reading fixed-size records loses step.
template <typename Protocol>
void BaseSocketMessenger<Protocol>::send(const char* data, std::size_t size)
{
    const int fd = socket_fd_.get();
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

template <typename Protocol>
ssize_t BaseSocketMessenger<Protocol>::send_raw(const char* data, std::size_t size)
{
    std::lock_guard<std::mutex> lock(send_mutex_);
    return ::send(socket_fd_.get(), data, size, MSG_NOSIGNAL);
}

template <typename Protocol>
void BaseSocketMessenger<Protocol>::async_receive_msg(boost::asio::mutable_buffer buffer, Handler handler)
{
    socket_->async_read_some(buffer, std::move(handler));
}

template <typename Protocol>
boost::system::error_code BaseSocketMessenger<Protocol>::receive_msg(boost::asio::mutable_buffer buffer)
{
    const ssize_t got = readExactly(socket_fd_.get(), buffer.data(), buffer.size(),
                                    static_cast<int>(stall_timeout.count()));
    if (got == static_cast<ssize_t>(buffer.size()))
        return {};
    if (got >= 0)
        return boost::asio::error::eof;
    if (got == -ETIMEDOUT)
        return boost::asio::error::timed_out;
    return boost::system::error_code(static_cast<int>(-got), boost::system::system_category());
}

template <typename Protocol>
std::size_t BaseSocketMessenger<Protocol>::available_bytes()
{
    int count = 0;
    if (::ioctl(socket_fd_.get(), FIONREAD, &count) != 0)
        throw boost::system::system_error(boost::system::error_code(errno, boost::system::system_category()),
                                          "io_control");
    return static_cast<std::size_t>(count);
}

template class BaseSocketMessenger<boost::asio::local::stream_protocol>;

LocalSocketMessenger::LocalSocketMessenger(std::shared_ptr<boost::asio::local::stream_protocol::socket> const& socket)
{
    setup_socket(socket);
}

} // namespace network
} // namespace vexa::appstream
