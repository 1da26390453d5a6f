#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

// Whole records through a descriptor: a socket, a pipe or a file. Both
// calls retry when interrupted and never raise SIGPIPE (a peer that has gone
// gives -EPIPE): a socket is sent to with MSG_NOSIGNAL, and while a pipe or
// FIFO is written the calling thread holds SIGPIPE back and takes off the
// one a write raised. Results are minus errno on failure, as everywhere in
// the base layer; nothing is logged.
//
// Without a bound (timeoutMs < 0) each call waits as long as the descriptor
// does: a non-blocking descriptor, or a send or receive time-out set on the
// socket, ends the call with -EAGAIN. With a bound (timeoutMs >= 0) the whole
// record must pass within that many milliseconds, or the call ends with
// -ETIMEDOUT; a peer that stops half-way cannot hold the caller longer, and
// a non-blocking descriptor is waited for until then.
//
// After a failure part of the record may have passed: the stream is out of
// step, and the caller drops it.
namespace vexa {

// Writes all `size` bytes: 0, or minus errno. With `written`, says how many
// bytes went, also after a failure.
int writeAll(int fd, const void *data, size_t size, int timeoutMs = -1, size_t *written = nullptr);

// Reads exactly `size` bytes into `data`. The result tells three outcomes
// apart:
//   == size     the whole record;
//   0 .. size-1 the stream ended first (the peer closed), after that many
//               bytes (0: it ended before the record began);
//   < 0         minus errno.
ssize_t readExactly(int fd, void *data, size_t size, int timeoutMs = -1);

// Reads `fd` to its end (a file; a pipe or socket until its writer closes)
// and appends what it held to `*text`: 0, or minus errno.
int readToEnd(int fd, std::string *text);
// Writes everything read from `from`, up to its end, to `to`: 0, or minus
// errno of the read or the write that failed.
int copyAll(int from, int to);

} // namespace vexa
