#include "reduced/UnixStream.h"

namespace vexa::bridge {
namespace reduced {

UnixStream *UnixStream::acceptClient()
{
    const int fd = acceptPeer();
    return fd < 0 ? nullptr : new UnixStream(fd, bufferSize());
}

} // namespace reduced
} // namespace vexa::bridge
