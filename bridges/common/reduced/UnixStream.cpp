#include "reduced/UnixStream.h"

namespace vexa::bridge {
namespace reduced {

UnixStream *UnixStream::acceptClient()
{
    return acceptClient(vexa::AcceptGate::Clients());
}

UnixStream *UnixStream::acceptClient(const vexa::AcceptGate::Clients &clients)
{
    const int fd = acceptPeer(clients);
    return fd < 0 ? nullptr : new UnixStream(fd, bufferSize());
}

} // namespace reduced
} // namespace vexa::bridge
