#pragma once

#include <cstddef>
#include <string>

// The bridge's plain answers on the window-control socket: whole records and
// descriptors. Plain symbols, so that every part of the program calls the
// same few functions.
extern "C" {

// Exactly len bytes without SIGPIPE, or -1.
int write_fully(int fd, const void *buf, size_t len);
// The 2-byte answer {0, status}: a value >= 0 travels as a descriptor
// (SCM_RIGHTS) with status 0, a negative one as the status -value (never 0).
int send_fd(int fd, int value);

}

namespace vexa::appstream {

// The socket folder is the container's to write in: a socket named there is
// connected only when it lies directly in that folder, reached by the
// folder's walk (vexa::nofollow::openSocketFolder) without following a link,
// and through a handle on the socket itself, so that a link swapped in
// between leads nowhere. Connects `sock` to `name` in `directory` (time-outs
// set on it before bound the connect too): 0, or -1 with errno: ELOOP for a
// link on the way, ENOTSOCK for something else than a socket, EINVAL for a
// name that would leave the folder.
int connect_in_socket_folder(int sock, const std::string &directory, const std::string &name);
// Why connect_in_socket_folder refused a name whose errno is ELOOP or
// ENOTSOCK, as the log lines that name the refused socket say it.
const char *socket_folder_refusal(int error);
// The name of `path` in the socket folder `directory` when the path names a
// socket lying directly in it; "" when it does not.
std::string name_in_socket_folder(const std::string &directory, const std::string &path);

} // namespace vexa::appstream
