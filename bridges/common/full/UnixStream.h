#pragma once

#include "full/SocketStream.h"
#include "UnixStreamOf.h"

namespace vexa::bridge {
namespace full {

// A UNIX-domain stream socket of the full form: a listener bound to a path
// (removed again at destruction), or one accepted or connected peer.
class UnixStream : public UnixStreamOf<SocketStream>
{
public:
    using UnixStreamOf::UnixStreamOf;

    UnixStream *acceptClient() override;
};

} // namespace full
} // namespace vexa::bridge
