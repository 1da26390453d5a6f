#include "FdIo.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa {

namespace {

using Clock = std::chrono::steady_clock;

// The time left before a bound runs out; -1 without a bound.
class Deadline
{
public:
    explicit Deadline(int timeoutMs)
        : m_bounded(timeoutMs >= 0)
        , m_end(Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0))
    {
    }

    bool bounded() const { return m_bounded; }

    // Waits until `fd` is ready for `events` or the bound runs out: 0 when
    // it may be tried again, minus errno otherwise.
    int wait(int fd, short events) const
    {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_end - Clock::now()).count();
            if (left <= 0)
                return -ETIMEDOUT;
            pollfd entry{fd, events, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(left));
            if (ready > 0)
                return 0;
            if (ready < 0 && errno != EINTR)
                return -errno;
        }
    }

private:
    bool m_bounded;
    Clock::time_point m_end;
};

// Sockets are sent to and received from, so that a gone peer gives EPIPE
// rather than SIGPIPE and a bounded call never blocks; anything else is
// written and read.
int kindOf(int fd, bool *socket)
{
    struct stat status;
    if (::fstat(fd, &status) != 0)
        return -errno;
    *socket = S_ISSOCK(status.st_mode);
    return 0;
}

ssize_t writeOnce(int fd, const char *data, size_t size, bool socket, bool bounded)
{
    if (socket)
        return ::send(fd, data, size, MSG_NOSIGNAL | (bounded ? MSG_DONTWAIT : 0));
    return ::write(fd, data, size);
}

ssize_t readOnce(int fd, char *data, size_t size, bool socket, bool bounded)
{
    if (socket)
        return ::recv(fd, data, size, bounded ? MSG_DONTWAIT : 0);
    return ::read(fd, data, size);
}

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

} // namespace

int writeAll(int fd, const void *data, size_t size, int timeoutMs, size_t *written)
{
    size_t ignored = 0;
    size_t &done = written ? *written : ignored;
    done = 0;
    const Deadline deadline(timeoutMs);
    bool socket = false;
    if (const int error = kindOf(fd, &socket))
        return error;
    const auto *bytes = static_cast<const char *>(data);
    while (done < size) {
        // Only a socket can be asked not to block: anything else under a
        // bound waits for readiness first.
        if (deadline.bounded() && !socket) {
            if (const int error = deadline.wait(fd, POLLOUT))
                return error;
        }
        const ssize_t n = writeOnce(fd, bytes + done, size - done, socket, deadline.bounded());
        if (n >= 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (!wouldBlock(errno) || !deadline.bounded())
            return -errno;
        if (const int error = deadline.wait(fd, POLLOUT))
            return error;
    }
    return 0;
}

ssize_t readExactly(int fd, void *data, size_t size, int timeoutMs)
{
    const Deadline deadline(timeoutMs);
    bool socket = false;
    if (const int error = kindOf(fd, &socket))
        return error;
    auto *bytes = static_cast<char *>(data);
    size_t done = 0;
    while (done < size) {
        if (deadline.bounded() && !socket) {
            if (const int error = deadline.wait(fd, POLLIN))
                return error;
        }
        const ssize_t n = readOnce(fd, bytes + done, size - done, socket, deadline.bounded());
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0)
            return static_cast<ssize_t>(done);
        if (errno == EINTR)
            continue;
        if (!wouldBlock(errno) || !deadline.bounded())
            return -errno;
        if (const int error = deadline.wait(fd, POLLIN))
            return error;
    }
    return static_cast<ssize_t>(done);
}

} // namespace vexa
