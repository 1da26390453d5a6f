/*
 * Replaces files by handing a Fill to nofollow::replaceFile() through a folder descriptor, and
 * logs any failure. write() and writeAt() wrap the bytes in a Fill. replace() opens the path's
 * folder with nofollow::openTrustedFolder() and passes on to replaceAt(). replaceAt() logs
 * failures with the joined path.
 */
#include "FileWriter.h"

#include "FdIo.h"
#include "NoFollow.h"
#include "SysLog.h"
#include "UniqueFd.h"

#include <QFile>

#include <cstring>

namespace vexa {

namespace {

bool failed(const QString &path, int error)
{
    // Errors arrive as minus errno, so they are negated for strerror().
    SysLog::log(LOG_ERR, "Failed to write %s: %s.", QFile::encodeName(path).constData(), std::strerror(-error));
    return false;
}

// The whole of data, as the new file's content.
FileWriter::Fill contentOf(const QByteArray &data)
{
    // The Fill holds a reference to `data`, so it is run only within the write() or writeAt() call
    // that made it.
    return [&data](int out) { return writeAll(out, data.constData(), size_t(data.size())); };
}

} // namespace

bool FileWriter::write(const QString &path, const QByteArray &data, mode_t mode)
{
    return replace(path, contentOf(data), mode);
}

QString FileWriter::folderOf(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    // "a/b" gives "a", "/b" gives "/", and "b" gives ".".
    return slash < 0 ? QStringLiteral(".") : slash == 0 ? QStringLiteral("/") : path.left(slash);
}

bool FileWriter::replace(const QString &path, const Fill &fill, mode_t mode)
{
    const QString folderPath = folderOf(path);
    UniqueFd folder(nofollow::openTrustedFolder(QFile::encodeName(folderPath).toStdString()));
    if (!folder.valid())
        return failed(path, folder.error());
    // With no slash, lastIndexOf() gives -1, so the name is the whole path.
    return replaceAt(folder.get(), folderPath, path.mid(path.lastIndexOf(QLatin1Char('/')) + 1), fill, mode);
}

bool FileWriter::writeAt(int folder, const QString &folderPath, const QString &name, const QByteArray &data,
                         mode_t mode)
{
    return replaceAt(folder, folderPath, name, contentOf(data), mode);
}

bool FileWriter::replaceAt(int folder, const QString &folderPath, const QString &name, const Fill &fill, mode_t mode)
{
    const int result = nofollow::replaceFile(folder, QFile::encodeName(name).toStdString(), fill, mode);
    if (result == 0)
        return true;
    // A trailing slash is not doubled: "/" and "x" show as "/x".
    const QString shown = folderPath.endsWith(QLatin1Char('/')) ? folderPath + name : folderPath + QLatin1Char('/') + name;
    return failed(shown, result);
}

} // namespace vexa
