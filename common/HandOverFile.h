#pragma once

#include <QByteArray>

#include <sys/stat.h>
#include <sys/types.h>

namespace vexa {

// The environment hand-over file: the manager writes the environment it
// chose (GPU, drivers), the display bridge reads it at start. Both take its
// name from here.
//
// It lies in the session's runtime folder when that folder is the user's
// own and only the user can enter it, as in every desktop session: there no
// other account can plant or hold the name, and two users of one machine
// each have their own. Otherwise it is "/tmp/olvex-vexa-env", where anyone
// may have made the name first: it is opened without blocking (a FIFO) and
// without following a link, and read only when it is ours.
class HandOverFile
{
public:
    HandOverFile() = delete;

    static constexpr char kName[] = "olvex-vexa-env";
    static constexpr char kSharedPath[] = "/tmp/olvex-vexa-env";

    // Whether a folder with this status (lstat: a link is itself) is the
    // user's own private folder: a real folder owned by `user` with no
    // permission for group or others.
    static bool isPrivateFolder(const struct stat &status, uid_t user);

    // The file's path for a session whose runtime folder is `runtimeDir`
    // (XDG_RUNTIME_DIR; null or empty when unset): "<runtimeDir>/olvex-vexa-env"
    // when that folder is private to `user`, else kSharedPath.
    static QByteArray path(const char *runtimeDir, uid_t user);
    // The path for this process: its XDG_RUNTIME_DIR and effective uid.
    static QByteArray path();

    // Whether a hand-over file with this status (fstat of the descriptor
    // opened) can be read as the manager's: a regular file of `user`'s or
    // root's that neither group nor others can write.
    static bool isTrusted(const struct stat &status, uid_t user);

    // Opens the file at `path` for reading: never waits (a FIFO opens at
    // once and is refused), never follows a link (-ELOOP), and gives the
    // descriptor only for a trusted file (-EPERM otherwise). The descriptor
    // (close-on-exec) or minus errno.
    static int openForReading(const char *path, uid_t user);
};

} // namespace vexa
