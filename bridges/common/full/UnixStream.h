#pragma once

#include "full/SocketStream.h"

namespace vexa::bridge {
namespace full {

// A UNIX-domain stream socket: a listener bound to a path (removed again at
// destruction), or one accepted or connected peer.
class UnixStream : public SocketStream
{
public:
    explicit UnixStream(uint64_t bufferSize);
    UnixStream(int fd, uint64_t bufferSize);
    ~UnixStream() override;

    int listenOn(const std::string &path) override;
    UnixStream *acceptClient() override;
    int connectTo(const std::string &path) override;
    bool setPath(const std::string &path) override;

    const std::string &path() const { return m_path; }

private:
    std::string m_path;
};

} // namespace full
} // namespace vexa::bridge
