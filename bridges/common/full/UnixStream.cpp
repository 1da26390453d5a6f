#include "full/UnixStream.h"

namespace vexa::bridge {
namespace full {

UnixStream *UnixStream::acceptClient()
{
    return acceptAs<UnixStream>();
}

} // namespace full
} // namespace vexa::bridge
