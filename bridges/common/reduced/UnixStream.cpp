/*
 * Accepts the next peer as a reduced UnixStream, within the caller's cap on clients.
 */
#include "reduced/UnixStream.h"

namespace vexa::bridge {
namespace reduced {

UnixStream *UnixStream::acceptClient(const vexa::AcceptGate::Clients &clients)
{
    return acceptAs<UnixStream>(clients);
}

} // namespace reduced
} // namespace vexa::bridge
