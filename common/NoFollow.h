#pragma once

#include "UniqueFd.h"
#include "UnixSocket.h"

#include <functional>
#include <string>
#include <sys/types.h>

// Files, folders and sockets in folders that a stranger can write: the
// container's data folders, its socket folder and the shared data folder.
// Whatever the container planted there, a symbolic link is never followed:
// each name is reached from a folder we trust one segment at a time with
// O_NOFOLLOW, files are written by renaming a new file of our own over the
// name, and sockets are connected through a handle on the socket itself.
//
// Every descriptor made here is close-on-exec. Results are a descriptor or 0
// on success, minus errno on failure; in particular -ELOOP when a symbolic
// link stands anywhere on the way, and -EINVAL for a relative path or name
// that would leave its folder ("", ".", "..", or a '/' in a single name).
namespace vexa::nofollow {

// One name that stays in the folder it is put in: not empty, not "." or
// "..", no '/' and no NUL.
bool isPlainName(const std::string &name);

// Opens a folder we trust by its whole path, links and all (our own
// folders, or one root made for us): the start of every walk below.
int openTrustedFolder(const std::string &path);

enum class Make { Nothing, MissingFolders };

// Opens the folder `relative` (segments separated by '/') below the folder
// `base`, one segment at a time, never through a link. With
// Make::MissingFolders the segments that are missing are made with `mode`.
// -ENOTDIR when a segment is something else than a folder. An empty relative
// path gives a second descriptor of base itself.
int openFolder(int base, const std::string &relative, Make make = Make::Nothing, mode_t mode = 0755);

// Opens the regular file `relative` below `base` for reading. Nothing else is
// ever opened, so a pipe or a device planted under the name cannot block or
// move anything: -EISDIR for a folder, -ENXIO for any other kind of file.
int openFile(int base, const std::string &relative);

// Writes the file `name` in `folder`: a new file is created beside it
// (O_CREAT | O_EXCL | O_NOFOLLOW, mode 0600 until it is whole), filled by
// `fill` (given its descriptor; returns 0 or minus errno), given `mode`,
// fsync()ed and closed, each step checked, and only then renamed over the
// name. A link planted under the name is replaced, never followed; a write
// that fails at any step (a full or read-only disk) removes the new file and
// leaves the name as it was. This is the one way the programs replace a
// file: FileWriter.h is its front for callers that log.
int replaceFile(int folder, const std::string &name, const std::function<int(int out)> &fill, mode_t mode);
// replaceFile() with everything read from `source` (up to its end).
int copyFile(int source, int folder, const std::string &name, mode_t mode);

// Removes the name `name` from `folder` (a link itself, never what it points
// to). 0 also when there was nothing to remove.
int removeFile(int folder, const std::string &name);

// Connects the Unix socket `sock` to the socket `name` that lies directly in
// `folder`: the name is opened with O_PATH | O_NOFOLLOW, must be a socket
// (-ENOTSOCK), and is connected through that handle, so a link swapped in
// between is never followed. Options set on `sock` before (a send time-out)
// bound the connect too.
int connectSocket(int sock, int folder, const std::string &name);

// Opens the socket folder at `path`, never through a link the container
// could have planted: below "/var/lib/vexa" every segment is walked (the
// container's folder and its "sockets" alike), elsewhere the folder's parent
// is trusted and the folder itself walked into. An empty path is the
// container's own socket folder, UserIdentity::containerSocketsPath(). With
// Make::MissingFolders the walked segments that are missing are made with
// `mode`, as openFolder() does.
int openSocketFolder(const std::string &path = {}, Make make = Make::Nothing, mode_t mode = 0755);

// Applies the stale-file rule `rule` to the name `name` in `folder`: only a
// socket is ever removed, with
// unlinkat() on the folder's handle, so a link is never followed and nothing
// else the container keeps there is touched. 0 when nothing had to go or it
// went, -EADDRINUSE when RemoveUnusedSocket found a live socket (one the
// kernel's table lists under the folder's path, or one that takes a
// connection through a handle on the name) and left it, minus errno when
// the removal failed.
int removeStaleSocket(int folder, const std::string &name, unixsocket::Stale rule);

// For listenSocket(): the container's socket folder, opened by the walk.
constexpr int kContainerSocketFolder = -1;

// The step at which listenSocket() failed, for callers whose log line or
// exception names it.
enum class ListenStep {
    Folder,  // the folder could not be opened by the walk (-ELOOP: a link)
    Address, // the name does not fit an address
    Stale,   // the stale entry could not be removed, or a live socket
             // stands at the name and stays (-EADDRINUSE)
    Open,
    Bind,    // the bind at the temporary name, or the move to the name
             // (-EADDRINUSE: something stands there)
    Listen,
    Mode,
};
// The step's name as an error names it: "socket folder" for Folder, "bind"
// for Stale and Bind (where the bind of the socket at its path would have
// failed), "endpoint" for Address, "open", "listen", "chmod".
const char *listenStepName(ListenStep step);

// A Unix stream socket listening as `name` in `folder` (a folder opened by
// the walk, or kContainerSocketFolder), with `backlog`, published with
// `mode`; the listening socket's owner, or minus errno in it (and the step
// that failed in `failedAt`):
// - the stale entry at the name is removed through the folder's handle and
//   only when it is a socket (`rule` says which: Leave, a socket, or a
//   socket no live socket is bound to), so nothing else the container keeps
//   there is touched; another
//   file at the name stays and the move to the name says -EADDRINUSE;
// - the bind goes through the folder's handle ("/proc/self/fd/<folder>/
//   <name>" must fit an address: -ENAMETOOLONG otherwise), so a path
//   swapped meanwhile is never followed;
// - the socket is bound at a hidden temporary name beside the name, listens,
//   takes `mode` (set on the socket file reached from the folder's handle
//   without following a link) and only then is renamed to the name, never
//   over anything standing there (-EADDRINUSE): whoever finds the name finds
//   the socket listening with its mode. On a failure the temporary name is
//   removed. The socket's own address (getsockname(), ss) stays the
//   temporary one, which ends in the name unless that would not fit.
UniqueFd listenSocket(int folder, const std::string &name, unixsocket::Stale rule, mode_t mode, int backlog,
                      ListenStep *failedAt = nullptr);

} // namespace vexa::nofollow
