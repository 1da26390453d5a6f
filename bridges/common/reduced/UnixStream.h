#pragma once

#include "reduced/SocketStream.h"
#include "UnixStreamOf.h"

namespace vexa::bridge {
namespace reduced {

// A UNIX-domain stream socket of the reduced form: a listener bound to a path
// (removed again at destruction), or one accepted peer.
class UnixStream : public UnixStreamOf<SocketStream>
{
public:
    using UnixStreamOf::UnixStreamOf;

    // The next client, waiting for one, if the listener's gate admits it
    // within the cap on the caller's `clients`; null for a refused one, and
    // after an accept error that the gate reported and paused for.
    UnixStream *acceptClient(const vexa::AcceptGate::Clients &clients);
};

} // namespace reduced
} // namespace vexa::bridge
