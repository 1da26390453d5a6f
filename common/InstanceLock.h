#pragma once

#include "UniqueFd.h"

#include <QByteArray>

#include <chrono>
#include <functional>
#include <sys/types.h>

namespace vexa {

// The single-instance lock of one of our daemons: an exclusive flock on a
// file in a folder private to the user, held until release() or the end of
// the process.
//
// The rules are the same for every program: the folder is made 0700, the
// file is opened O_NOFOLLOW | O_CLOEXEC (a link planted at its name is never
// followed) and its mode is set on the descriptor, and flock is tried a
// bounded number of times without blocking. What differs is each program's
// own: the path, the mode, how many tries, what is said after a failed one,
// and how an existing folder is taken. Those come in as Settings; what is
// logged or printed about the outcome is the caller's.
class InstanceLock
{
public:
    // How the lock folder is made and taken.
    enum class Folder {
        // mkdir 0700; one that exists is used as it is. A failed mkdir other
        // than "exists" is reported through perror("mkdir lock directory").
        Make,
        // The same with missing parents made too; the folder must exist
        // afterwards, or the outcome is NoFolder.
        MakeWithParents,
        // mkdir 0700; the folder (never a link) must then be ours, and is
        // narrowed to 0700 when it is wider. The file is opened through the
        // folder's handle, so nothing put in its place meanwhile is used. For
        // a folder that may lie in /tmp, where a stranger could make it first.
        MakeOursAndPrivate,
    };

    enum class Outcome {
        Taken,
        PathTooLong, // longer than Settings::pathLimit; nothing touched on disk
        NoFolder,    // the folder is missing or refused
        NotOpened,   // the file could not be opened (or its mode not set, when that must hold)
        Held,        // another process holds the lock; the file is closed again
        NotLocked,   // flock failed for another reason; the file is closed again
    };

    struct Settings
    {
        QByteArray directory;
        QByteArray fileName;
        // The mode the file is made with and set to on the descriptor.
        mode_t mode = 0600;
        Folder folder = Folder::Make;
        // A failed fchmod counts as a failed open.
        bool modeMustHold = false;
        // How many flock tries at most.
        int tries = 1;
        // Whether another holder (EWOULDBLOCK) counts as a failed try that
        // is tried again; otherwise it ends the tries at once. EBADF and
        // EINVAL always end them.
        bool retryWhileHeld = false;
        // The longest path (directory "/" fileName) taken, 0 for no limit.
        // A longer one is refused whole and logged at LOG_ERR: cut to fit it
        // would name another file, and the lock taken there would keep out
        // nobody.
        int pathLimit = 0;
        // After each failed try that does not end the tries: the program's
        // message, if any, then this pause.
        std::function<void()> afterFailedTry;
        std::chrono::milliseconds pause{1000};
    };

    // Reads an environment variable; nullptr when unset.
    using EnvGetter = std::function<const char *(const char *name)>;

    // The per-user lock of the manager and the device bridges: the file
    // "<home>/.vexa/<program>.lock", mode 0600, up to five tries, another
    // holder ending them at once, paths up to 1,023 bytes (their path buffers
    // hold 1,024 with the terminating zero).
    static constexpr int kUserLockPathLimit = 1023;
    static Settings userLock(const QByteArray &home, const char *program);
    // The same for the current user: HOME, or "/home/<user name>".
    static Settings userLock(const char *program);
    // The home directory those locks lie in: HOME, or "/home/<user name>"
    // when HOME is unset.
    static QByteArray homeDirectory(const QByteArray &userName, const EnvGetter &env);

    // directory "/" fileName
    static QByteArray path(const Settings &settings);

    InstanceLock() = default;
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;
    ~InstanceLock();

    // Makes the folder, opens the file and tries the lock, releasing one held
    // before. On any outcome but Taken nothing stays open.
    Outcome acquire(const Settings &settings);

    // Unlocks and closes the file (also done by the destructor).
    void release();

    // For a process forked from the holder. The lock belongs to the open
    // file description both now share, so unlocking it here would free it
    // for the parent too: from now on release() and the destructor only
    // close this process's copy, and the lock stays held while the parent
    // holds it.
    void keepForParent() { m_keptForParent = true; }

    // Why the last acquire() failed: the errno of the step that failed (a
    // folder that is not ours is EPERM), 0 once the lock is taken.
    int error() const { return m_error; }

private:
    UniqueFd m_fd;
    int m_error = 0;
    bool m_keptForParent = false;
};

} // namespace vexa
