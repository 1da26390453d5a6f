#pragma once

#include "UniqueFd.h"

#include <string>

namespace vexa::bridge {
namespace reduced {

// One socket descriptor, which it shuts down and closes at destruction (the
// sensor and GPS bridges' form): nothing is read from it, and the records
// go out through the readers' own writes.
class SocketStream
{
public:
    // Without a socket.
    SocketStream() = default;
    // Owning an accepted descriptor.
    explicit SocketStream(int fd);
    SocketStream(const SocketStream &) = delete;
    SocketStream &operator=(const SocketStream &) = delete;
    virtual ~SocketStream();

    // 0 when listening, -1 for a refused path, -1000 when listen failed.
    virtual int listenOn(const std::string &path) = 0;
    virtual bool setPath(const std::string &path) = 0;

    int fd() const { return m_fd.get(); }

protected:
    UniqueFd m_fd;
};

} // namespace reduced
} // namespace vexa::bridge
