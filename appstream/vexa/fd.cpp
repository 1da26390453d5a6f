#include "vexa/fd.h"

#include <unistd.h>

namespace vexa {

namespace {

struct CloseDescriptor {
    void operator()(int* fd) const
    {
        if (*fd >= 0)
            ::close(*fd);
        delete fd;
    }
};

} // namespace

Fd::Fd() = default;

Fd::Fd(int fd) : fd_(new int(fd), CloseDescriptor()) {}

Fd::Fd(std::shared_ptr<int> borrowed) : fd_(std::move(borrowed)) {}

// A moved-from Fd holds no int at all, which reads as -1.
Fd::Fd(Fd&& other) noexcept : fd_(std::move(other.fd_)) {}

Fd& Fd::operator=(Fd&& other) noexcept
{
    if (this != &other) {
        fd_ = std::move(other.fd_);
        other.fd_.reset();
    }
    return *this;
}

void Fd::swap(Fd& other) noexcept
{
    fd_.swap(other.fd_);
}

int Fd::get() const
{
    return fd_ ? *fd_ : -1;
}

} // namespace vexa
