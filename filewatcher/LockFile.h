#pragma once

#include <QString>

namespace vexa {

// The single-instance lock of a per-user daemon under the user's home.
namespace LockFile {

// Makes `directory` (mode 0700, missing parents too) when it is missing.
// False when it still does not exist.
bool prepareDirectory(const QString &directory);

// Opens `path` and takes an exclusive lock on it without waiting. The open
// descriptor (which holds the lock until the process ends) or -1 when the
// file cannot be opened or another process holds the lock.
int lockFile(const QByteArray &path);

} // namespace LockFile

} // namespace vexa
