#pragma once

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace vexa {

// Sole owner of one descriptor: closes it on every way out. Move-only. A
// negative value (-1, or a minus-errno result stored as it came) owns
// nothing; the helpers of the base layer that make a descriptor return one
// of these, holding either the descriptor or their minus errno.
class UniqueFd
{
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept
        : m_fd(fd)
    {
    }
    ~UniqueFd() { reset(); }

    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept
        : m_fd(other.release())
    {
    }
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    int get() const noexcept { return m_fd; }
    bool valid() const noexcept { return m_fd >= 0; }
    // 0 while a descriptor is held; otherwise the minus errno this owner was
    // made from (-1 for one that never held anything).
    int error() const noexcept { return m_fd >= 0 ? 0 : m_fd; }

    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(m_fd, -1); }
    // Closes the descriptor held, if any, and takes fd.
    void reset(int fd = -1) noexcept
    {
        const int old = std::exchange(m_fd, fd);
        if (old >= 0)
            ::close(old);
    }
    // Closes the descriptor now and says how that went: 0, or minus errno
    // (a failed close can be the first report of a failed write). The
    // descriptor is given up either way; EINTR counts as closed, as on Linux
    // it is. 0 when nothing was held.
    int close() noexcept
    {
        const int old = std::exchange(m_fd, -1);
        if (old < 0 || ::close(old) == 0 || errno == EINTR)
            return 0;
        return -errno;
    }

private:
    int m_fd = -1;
};

} // namespace vexa
