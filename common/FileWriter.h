#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <sys/types.h>

namespace vexa {

// How the programs replace a file that others read: desktop entries and
// icons, the multiplier file, the hand-over file. The new content
// goes to a new file beside the old one, which replaces it only once the
// write, fsync() and close() all went through (nofollow::replaceFile(), one
// rule for every caller); the old file stays whole otherwise. QSaveFile is
// not used: on this Qt its commit() returned true after a flush that failed
// with ENOSPC, and renamed the empty file into place.
//
// A failure is logged here, once, at LOG_ERR with the path and the error
// ("Failed to write %s: %s."), and the caller hears false.
class FileWriter
{
public:
    FileWriter() = delete;

    // Fills the new file through its descriptor: 0, or minus errno.
    using Fill = std::function<int(int out)>;

    // The folder the file at `path` lies in: "." for a bare name, "/" for
    // one in the root.
    static QString folderOf(const QString &path);

    // `path` in a folder of our own (the user's home, the session's runtime
    // folder), reached by its path.
    static bool write(const QString &path, const QByteArray &data, mode_t mode);
    static bool replace(const QString &path, const Fill &fill, mode_t mode);

    // `name` in `folder`, a folder handle (opened by the walk of NoFollow.h
    // where others can write the folder: no name is followed there);
    // `folderPath` names the folder in the log.
    static bool writeAt(int folder, const QString &folderPath, const QString &name, const QByteArray &data,
                        mode_t mode);
    static bool replaceAt(int folder, const QString &folderPath, const QString &name, const Fill &fill,
                          mode_t mode);
};

} // namespace vexa
