#pragma once

// The file watcher's fixed log texts that its tests pin. The code logs them
// from here and the tests read them from here, so the two cannot drift apart.
namespace vexa::filewatcher::logtext {

// Then the bus's reason, on standard error.
inline constexpr char kBusRefused[] = "Failed to register dbus service: ";
inline constexpr char kStarting[] = "olvex-vexa-filewatcher is starting.";
inline constexpr char kRunning[] = "olvex-vexa-filewatcher is running.";
inline constexpr char kPreparingLockFolder[] = "Prepare lock file directory.";
inline constexpr char kNoLockFolder[] = "Failed to prepare lock file directory.";
inline constexpr char kLockHeld[] = "Failed to check lockfile. Maybe another process has already held the lock.";
inline constexpr char kManagerAway[] = "FileInotifyService: The manager is not running; the records wait for it.";
inline constexpr char kQueueOverflowed[] =
    "FileInotifyService: inotify event queue overflowed, rescanning the watched folders.";
// Why a file in the container's folders was not read.
inline constexpr char kLinkOnTheWay[] = "a symbolic link on its way";
inline constexpr char kNotARegularFile[] = "not a regular file";

} // namespace vexa::filewatcher::logtext
