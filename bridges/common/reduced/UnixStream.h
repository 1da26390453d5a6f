#pragma once

#include "reduced/SocketStream.h"
#include "UnixStreamOf.h"

namespace vexa::bridge {
namespace reduced {

// A UNIX-domain stream socket of the reduced form: a listener bound to a path
// (removed again at destruction), or one accepted or connected peer.
class UnixStream : public UnixStreamOf<SocketStream>
{
public:
    using UnixStreamOf::UnixStreamOf;

    UnixStream *acceptClient() override;
};

} // namespace reduced
} // namespace vexa::bridge
