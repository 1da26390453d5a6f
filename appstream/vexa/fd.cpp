#include "vexa/fd.h"

#include "UniqueFd.h"

namespace vexa::appstream {

namespace {

// The last copy hands the descriptor to the one closing owner.
struct CloseDescriptor {
    void operator()(int* fd) const
    {
        UniqueFd(*fd).reset();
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

} // namespace vexa::appstream
