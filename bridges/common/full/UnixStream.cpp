#include "full/UnixStream.h"

namespace vexa::bridge {
namespace full {

UnixStream *UnixStream::acceptClient()
{
    const int fd = acceptPeer();
    return fd < 0 ? nullptr : new UnixStream(fd, capacity());
}

} // namespace full
} // namespace vexa::bridge
