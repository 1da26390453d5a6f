#pragma once

#include "SocketHelpers.h"
#include "UnixSocket.h"

#include <cstdint>
#include <string>
#include <sys/socket.h>

namespace vexa::bridge {

// The UNIX-domain side that both stream forms share: a listener bound to a
// path (removed again at destruction), or one accepted or connected peer.
// `Stream` is the form's SocketStream. The form's UnixStream adds only
// acceptClient, since the size an accepted stream inherits is the form's own
// (the full form's buffer capacity, the reduced form's buffer size).
template <class Stream>
class UnixStreamOf : public Stream
{
public:
    explicit UnixStreamOf(uint64_t bufferSize) : Stream(bufferSize) {}
    UnixStreamOf(int fd, uint64_t bufferSize) : Stream(fd, bufferSize) {}

    ~UnixStreamOf() override
    {
        if (!m_path.empty())
            unlinkSocketPath(m_path);
    }

    int listenOn(const std::string &path) override
    {
        if (!setPath(path))
            return -1;
        prepareSocketPath(path.c_str());
        this->m_fd = listenUnixPath(path.c_str(), SOCK_STREAM);
        return this->m_fd < 0 ? -1000 : 0;
    }

    int connectTo(const std::string &path) override
    {
        this->m_fd = connectUnixPath(path.c_str(), SOCK_STREAM);
        return this->m_fd < 0 ? -1 : 0;
    }

    bool setPath(const std::string &path) override
    {
        if (path.size() > vexa::unixsocket::kMaxPathLength)
            return false;
        m_path = path;
        return true;
    }

    const std::string &path() const { return m_path; }

protected:
    // The next peer of this listener, or a negative result.
    int acceptPeer() const
    {
        vexa::UniqueFd peer = vexa::unixsocket::acceptPeer(this->m_fd);
        return peer.valid() ? peer.release() : peer.error();
    }

private:
    std::string m_path;
};

} // namespace vexa::bridge
