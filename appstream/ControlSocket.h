#pragma once

#include <cstddef>
#include <string>

// The bridge's plain Unix stream socket layer, shared by the control servers,
// the window-control server and the layer composer. Plain symbols, so that
// every part of the program calls the same few functions.
//
// Every descriptor made here is close-on-exec. A path that does not fit an
// AF_UNIX address (more than 107 bytes) fails with ENAMETOOLONG rather than
// binding or connecting a cut-off path, which would be another socket.
extern "C" {

// Listening socket at path (an existing file there is removed first), mode
// 0777 so that the container's users can connect. -1 on failure, errno kept.
int server_listen(int backlog, const char *path);
// One accepted connection, close-on-exec; EINTR is retried.
int server_accept(int fd);
// A connected stream socket; -1 on failure with errno kept, nothing logged.
int client_connect(const char *path);
// Exactly len bytes, or -1 (null buffer, peer closed, error).
int read_fully(int fd, void *buf, size_t len);
// Exactly len bytes without SIGPIPE, or -1.
int write_fully(int fd, const void *buf, size_t len);
// The 2-byte answer {0, status}: a value >= 0 travels as a descriptor
// (SCM_RIGHTS) with status 0, a negative one as the status -value (never 0).
int send_fd(int fd, int value);

}

namespace vexa::appstream {

// The socket folder is the container's to write in: a socket named there is
// connected only when it lies directly in that folder, reached from the
// folder's parent without following a link, and through a handle on the
// socket itself, so that a link swapped in between leads nowhere. Connects
// `sock` to `name` in `directory` (time-outs set on it before bound the
// connect too): 0, or -1 with errno: ELOOP for a link on the way, ENOTSOCK
// for something else than a socket, EINVAL for a name that would leave the
// folder.
int connect_in_socket_folder(int sock, const std::string &directory, const std::string &name);
// Why connect_in_socket_folder refused a name whose errno is ELOOP or
// ENOTSOCK, as the log lines that name the refused socket say it.
const char *socket_folder_refusal(int error);
// The name of `path` in the socket folder `directory` when the path names a
// socket lying directly in it; "" when it does not.
std::string name_in_socket_folder(const std::string &directory, const std::string &path);

} // namespace vexa::appstream
