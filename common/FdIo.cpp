#include "FdIo.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <poll.h>
#include <pthread.h>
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
// written and read. With `fifo`, whether `fd` is a pipe or FIFO.
int kindOf(int fd, bool *socket, bool *fifo = nullptr)
{
    struct stat status;
    if (::fstat(fd, &status) != 0)
        return -errno;
    *socket = S_ISSOCK(status.st_mode);
    if (fifo)
        *fifo = S_ISFIFO(status.st_mode);
    return 0;
}

// A write to a pipe or FIFO whose reader has gone raises SIGPIPE, which
// ends the process unless it is handled; only a socket can be asked not to
// raise it. While this is held the calling thread keeps SIGPIPE back, and a
// write that failed with EPIPE has the one it raised taken off again, so the
// caller sees the error alone. A SIGPIPE that was pending before is left as
// it was.
class SigpipeHeld
{
public:
    SigpipeHeld()
    {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        m_wasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        m_held = pthread_sigmask(SIG_BLOCK, &m_pipe, &m_previous) == 0;
    }

    ~SigpipeHeld()
    {
        if (!m_held)
            return;
        const int saved = errno;
        if (m_raised && !m_wasPending) {
            const timespec now{0, 0};
            while (sigtimedwait(&m_pipe, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
        errno = saved;
    }

    SigpipeHeld(const SigpipeHeld &) = delete;
    SigpipeHeld &operator=(const SigpipeHeld &) = delete;

    // A write failed with EPIPE: it raised the signal.
    void raised() { m_raised = true; }

private:
    sigset_t m_pipe;
    sigset_t m_previous;
    bool m_wasPending = false;
    bool m_held = false;
    bool m_raised = false;
};

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Moves `size` bytes by calls of `once(offset, left, nonBlocking)` (a send,
// recv, write or read of what is left), waiting for `events` between them
// under a bound. Counts what went in `*done`: 0 when all went or the stream
// ended (once gave 0), else minus errno.
template<typename Once>
int transfer(int fd, size_t size, const Deadline &deadline, bool socket, short events, size_t *done, Once once)
{
    *done = 0;
    while (*done < size) {
        // Only a socket can be asked not to block: anything else under a
        // bound waits for readiness first.
        if (deadline.bounded() && !socket) {
            if (const int error = deadline.wait(fd, events))
                return error;
        }
        const ssize_t n = once(*done, size - *done, deadline.bounded());
        if (n > 0) {
            *done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (!wouldBlock(errno) || !deadline.bounded())
            return -errno;
        if (const int error = deadline.wait(fd, events))
            return error;
    }
    return 0;
}

} // namespace

int writeAll(int fd, const void *data, size_t size, int timeoutMs, size_t *written)
{
    size_t done = 0;
    if (written)
        *written = 0;
    const Deadline deadline(timeoutMs);
    bool socket = false;
    bool fifo = false;
    if (const int error = kindOf(fd, &socket, &fifo))
        return error;
    const auto *bytes = static_cast<const char *>(data);
    std::optional<SigpipeHeld> sigpipe;
    if (fifo)
        sigpipe.emplace();
    const int result =
        transfer(fd, size, deadline, socket, POLLOUT, &done, [&](size_t offset, size_t left, bool nonBlocking) {
            if (socket)
                return ::send(fd, bytes + offset, left, MSG_NOSIGNAL | (nonBlocking ? MSG_DONTWAIT : 0));
            const ssize_t n = ::write(fd, bytes + offset, left);
            if (n < 0 && errno == EPIPE && sigpipe)
                sigpipe->raised();
            return n;
        });
    if (written)
        *written = done;
    // A write that takes nothing of what is left cannot go on.
    return result == 0 && done < size ? -EIO : result;
}

ssize_t readExactly(int fd, void *data, size_t size, int timeoutMs)
{
    const Deadline deadline(timeoutMs);
    bool socket = false;
    if (const int error = kindOf(fd, &socket))
        return error;
    auto *bytes = static_cast<char *>(data);
    size_t done = 0;
    const int result =
        transfer(fd, size, deadline, socket, POLLIN, &done, [&](size_t offset, size_t left, bool nonBlocking) {
            if (socket)
                return ::recv(fd, bytes + offset, left, nonBlocking ? MSG_DONTWAIT : 0);
            return ::read(fd, bytes + offset, left);
        });
    return result != 0 ? result : static_cast<ssize_t>(done);
}

int readToEnd(int fd, std::string *text)
{
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n > 0)
            text->append(buffer, static_cast<size_t>(n));
        else if (n == 0)
            return 0;
        else if (errno != EINTR)
            return -errno;
    }
}

int copyAll(int from, int to)
{
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(from, buffer, sizeof(buffer));
        if (got == 0)
            return 0;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        if (const int error = writeAll(to, buffer, static_cast<size_t>(got)))
            return error;
    }
}

} // namespace vexa
