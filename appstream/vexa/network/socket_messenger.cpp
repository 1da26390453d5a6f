#include "vexa/network/socket_messenger.h"

#include "AppstreamLogTexts.h"
#include "vexa/logger.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace vexa::appstream {
namespace network {

namespace {

constexpr std::size_t max_chunk = 65536;

// Waits until the descriptor is ready for `events`; false when the peer kept
// us waiting for the whole time-out.
bool wait_ready(int fd, short events, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return true; // let the next system call report the error
    }
}

} // namespace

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
    while (written < size) {
        iovec chunk{const_cast<char*>(data + written), std::min(size - written, max_chunk)};
        msghdr message{};
        message.msg_iov = &chunk;
        message.msg_iovlen = 1;
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n >= 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return;
        if (!wait_ready(fd, POLLOUT, stall_timeout)) {
            // The rest cannot follow in order any more; end the stream so the
            // peer sees an end rather than a torn record followed by others.
            Logger::instance()->error(VEXA_LOCATION, logtext::kPeerStalled, fd, static_cast<int>(stall_timeout.count()),
                                      size - written, size);
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
    }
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
    const int fd = socket_fd_.get();
    auto* bytes = static_cast<char*>(buffer.data());
    std::size_t received = 0;
    while (received < buffer.size()) {
        iovec chunk{bytes + received, buffer.size() - received};
        msghdr message{};
        message.msg_iov = &chunk;
        message.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(fd, &message, 0);
        if (n > 0) {
            received += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0)
            return boost::asio::error::eof;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return boost::system::error_code(errno, boost::system::system_category());
        if (!wait_ready(fd, POLLIN, stall_timeout))
            return boost::asio::error::timed_out;
    }
    return {};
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
