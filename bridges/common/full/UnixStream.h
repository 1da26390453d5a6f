#pragma once

#include "full/SocketStream.h"
#include "UnixStreamOf.h"

namespace vexa::bridge {
namespace full {

// A UNIX-domain stream socket of the full form: a listener bound to a path
// (removed again at destruction), or one accepted peer.
class UnixStream : public UnixStreamOf<SocketStream>
{
public:
    using UnixStreamOf::UnixStreamOf;

    // The next client, waiting for one, if the listener's gate admits it;
    // null for a refused one, and after an accept error that the gate
    // reported and paused for.
    UnixStream *acceptClient() override;
};

} // namespace full
} // namespace vexa::bridge
