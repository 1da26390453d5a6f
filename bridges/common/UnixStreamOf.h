#pragma once

#include "LogThrottle.h"
#include "PeerRule.h"
#include "SocketHelpers.h"
#include "UniqueFd.h"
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
    // Every bridge socket is open to all: the container's side runs under
    // other uids, and the peer rule at each accept decides who is served.
    static constexpr mode_t kSocketMode = 0777;

    explicit UnixStreamOf(uint64_t bufferSize) : Stream(bufferSize) {}
    UnixStreamOf(int fd, uint64_t bufferSize) : Stream(fd, bufferSize) {}

    ~UnixStreamOf() override
    {
        if (m_folder.valid())
            unlinkSocketIn(m_folder.get(), name());
    }

    int listenOn(const std::string &path) override
    {
        if (!setPath(path))
            return -1;
        this->m_fd = listenUnixPath(path.c_str(), kSocketMode, &m_folder);
        return this->m_fd.valid() ? 0 : -1000;
    }

    int connectTo(const std::string &path) override
    {
        this->m_fd = UniqueFd(connectUnixPath(path.c_str(), SOCK_STREAM));
        return this->m_fd.valid() ? 0 : -1;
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
    // The next peer of this listener that the peer rule lets in, or a
    // negative result. Another account's peer is closed before a byte of it
    // is read, and the next one is taken.
    int acceptPeer()
    {
        for (;;) {
            UniqueFd peer = vexa::unixsocket::acceptPeer(this->m_fd.get());
            if (!peer.valid())
                return peer.error();
            if (vexa::admitPeer(peer.get(), name(), &m_refusals))
                return peer.release();
        }
    }

private:
    // The socket's name in its folder.
    std::string name() const { return m_path.substr(m_path.rfind('/') + 1); }

    std::string m_path;
    // The folder the socket was published in; invalid for accepted and
    // connected streams and when the listen failed, which remove nothing.
    UniqueFd m_folder;
    // A flood of refused peers costs one line a second.
    vexa::LogThrottle m_refusals;
};

} // namespace vexa::bridge
