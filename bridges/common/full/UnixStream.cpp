#include "full/UnixStream.h"

namespace vexa::bridge {
namespace full {

UnixStream *UnixStream::acceptClient()
{
    return acceptClient(vexa::AcceptGate::Clients());
}

UnixStream *UnixStream::acceptClient(const vexa::AcceptGate::Clients &clients)
{
    const int fd = acceptPeer(clients);
    return fd < 0 ? nullptr : new UnixStream(fd, capacity());
}

} // namespace full
} // namespace vexa::bridge
