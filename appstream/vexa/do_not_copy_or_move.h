#pragma once

namespace vexa::appstream {

// Objects that hand `this` to asynchronous handlers or own threads must stay
// where they were built.
class DoNotCopyOrMove {
public:
    DoNotCopyOrMove(const DoNotCopyOrMove&) = delete;
    DoNotCopyOrMove(DoNotCopyOrMove&&) = delete;
    DoNotCopyOrMove& operator=(const DoNotCopyOrMove&) = delete;
    DoNotCopyOrMove& operator=(DoNotCopyOrMove&&) = delete;

protected:
    DoNotCopyOrMove() = default;
    ~DoNotCopyOrMove() = default;
};

} // namespace vexa::appstream
