#pragma once

#include "InstanceLock.h"

#include <QByteArray>

#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

// What the start of olvex-vexa-appstream decides before any worker runs: the
// environment hand-over, the paths of the lock and the no-fork flag, the
// lock's settings. The supervisor is Supervisor.h.
namespace vexa::appstream {

// One KEY=VALUE pair taken from the hand-over file.
using EnvVariable = std::pair<QByteArray, QByteArray>;

// The keys the manager writes into the hand-over file. Nothing else is taken
// from it: the file lies in /tmp, and a variable such as LD_PRELOAD must
// never reach a process that loads graphics libraries.
bool isHandedOverKey(const QByteArray &key);

// The lines of the hand-over file that set a variable: split at "=" with
// empty parts dropped, exactly two parts, a key the manager writes.
std::vector<EnvVariable> parseEnvText(const QByteArray &text);

// Reads the hand-over file at path into the environment: only a file that
// is the manager's (HandOverFile::openForReading()), and of it only the
// keys the manager writes. Anything else is "Can't open env file!" and
// nothing is set.
void loadEnvFile(const char *path);
// The same with the file the manager writes for this session
// (HandOverFile::path()).
void loadEnvFile();

// Where the lock and the no-fork flag live. `home` is HOME, or null.
struct StartPaths
{
    QByteArray lockDirectory;
    QByteArray lockFile;
    QByteArray noForkFlag;
};
StartPaths startPaths(const char *home, const QByteArray &container);

// The lock in paths.lockDirectory: the folder (which may lie in /tmp) must
// be ours and is made private, the file has mode 0644, and five tries are
// made whether another instance holds it or not, each failed one reported on
// standard error with kLockFailedLine.
vexa::InstanceLock::Settings lockSettings(const StartPaths &paths);

// Said on standard error after each failed try of the lock, and once more
// when none took it.
inline constexpr char kLockFailedLine[] = "Failed to lock file\n";

// Said on standard error, by the start and by the worker's hub, when the
// user's name cannot be found; each then logs it in its own words.
inline constexpr char kUnknownUserLine[] = "User name doesn't match uid\n";

// Whether a no-fork flag file with this status (lstat) counts: ours or root's.
// The flag may lie in /tmp, where anyone could plant one.
bool isTrustedFlagFile(const struct stat &status, uid_t self);

// Creates each path that is not a directory yet; boost.filesystem's errors
// propagate as its exceptions.
void ensureDirectories(const std::vector<std::string> &paths);

} // namespace vexa::appstream
