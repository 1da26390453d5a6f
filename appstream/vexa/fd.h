#pragma once

#include <memory>

namespace vexa::appstream {

// Shared ownership of one descriptor: the last copy closes it. An Fd made from
// a bare shared int only names a descriptor that another object owns.
class Fd {
public:
    Fd();
    explicit Fd(int fd);
    explicit Fd(std::shared_ptr<int> borrowed);

    Fd(const Fd&) = default;
    Fd& operator=(const Fd&) = default;
    Fd(Fd&& other) noexcept;
    Fd& operator=(Fd&& other) noexcept;

    void swap(Fd& other) noexcept;
    int get() const;

private:
    std::shared_ptr<int> fd_;
};

} // namespace vexa::appstream
