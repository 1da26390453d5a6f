// GIO first: it has a struct member named "signals".
#include <gio/gio.h>

#include "DesktopData.h"
#include "SysLog.h"

#include "NoFollow.h"
#include "UniqueFd.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa::filewatcher {
namespace DesktopData {

namespace nofollow = vexa::nofollow;

const QString kLegacyDataRoot = QStringLiteral("/var/lib/zembrik/data");

namespace {

// Editions of the host system whose file manager takes a bare path as the
// custom icon; every other one wants a file URI.
const char *const kEditionMarkers[] = {
    "Olvex OS Professional",
    "Olvex OS SP1",
    "Olvex OS SP2",
};

// The custom-icon value is built in a buffer of this size.
constexpr int kIconValueSize = 1024;

} // namespace

QStringList staleLinkTargets(const QString &sharedDataFolder, const QString &legacyContainerName)
{
    // Each of the two data roots gives three targets in this order: its first subfolder, the root
    // itself, then its second subfolder. Only the shared folder is cleaned of doubled or trailing
    // slashes.
    QStringList targets;
    for (const QString &data : {QDir::cleanPath(sharedDataFolder),
                                kLegacyDataRoot + QLatin1Char('/') + legacyContainerName}) {
        targets << data + QStringLiteral("/tencent/MicroMsg") << data << data + QStringLiteral("/tencent/_QQ_Data");
    }
    return targets;
}

bool hasInstalledApps(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        return false;
    // A top level that is not an object reads as an empty object, and a "data" value that is not
    // an array reads as an empty array, so both give false.
    const QJsonObject top = document.object();
    if (!top.contains(QLatin1String("data")))
        return false;
    return !top.value(QLatin1String("data")).toArray().isEmpty();
}

bool readContainerFile(const QString &containerDir, const QString &relative, qint64 maxSize, QByteArray *contents,
                       QString *error)
{
    contents->clear();
    *error = QString();
    // When the folder fails to open, fd takes the folder's own failure value, so the checks below
    // report that failure too.
    UniqueFd container(nofollow::openTrustedFolder(QFile::encodeName(containerDir).toStdString()));
    // Never through a link, and never a FIFO the container left there, which
    // would block the read.
    UniqueFd fd(container.valid() ? nofollow::openFile(container.get(), QFile::encodeName(relative).toStdString())
                                  : container.get());
    if (!fd.valid()) {
        // Any other failure, a missing file among them, leaves error empty.
        if (fd.get() == -ELOOP)
            *error = QLatin1String("a symbolic link on its way");
        else if (fd.get() == -EISDIR || fd.get() == -ENXIO || fd.get() == -ENOTDIR)
            *error = QLatin1String("not a regular file");
        return false;
    }
    struct stat status;
    bool ok = ::fstat(fd.get(), &status) == 0;
    if (!ok) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
    } else if (status.st_size > maxSize) {
        *error = QStringLiteral("%1 bytes, more than %2").arg(status.st_size).arg(maxSize);
        ok = false;
    } else {
        QFile file;
        // DontCloseHandle leaves the closing of the descriptor to fd.
        ok = file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle);
        // Reading one byte past the bound is what reveals growth: with maxSize 4096, a file grown
        // to 5000 bytes yields 4097 bytes and is refused.
        if (ok) {
            *contents = file.read(maxSize + 1);
            // Grown past the bound since fstat: as good as too big.
            if (contents->size() > maxSize) {
                *error = QStringLiteral("more than %1 bytes").arg(maxSize);
                contents->clear();
                ok = false;
            }
        } else {
            *error = file.errorString();
        }
    }
    return ok;
}

QByteArray customIconValue(const QByteArray &lsbRelease, const QByteArray &iconPath)
{
    QByteArray value;
    bool bare = false;
    for (const char *marker : kEditionMarkers)
        bare = bare || lsbRelease.contains(marker);
    if (bare || iconPath.startsWith("file://"))
        value = iconPath;
    else
        value = "file://" + iconPath;
    // What did not fit the value's buffer (with its terminating zero) is cut.
    return value.left(kIconValueSize - 1);
}

int setCustomIcon(const char *path, const char *iconPath)
{
    // Null arguments fail at once, before lsb-release is read.
    if (!path || !iconPath)
        return -1;
    QByteArray lsbRelease;
    // A missing or unreadable lsb-release leaves the text empty, which matches no edition and so
    // gives a file URI.
    QFile release(QStringLiteral("/etc/lsb-release"));
    if (release.open(QIODevice::ReadOnly))
        lsbRelease = release.readAll();
    const QByteArray value = customIconValue(lsbRelease, QByteArray(iconPath));

    GFile *file = g_file_new_for_path(path);
    GError *error = nullptr;
    // G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS keeps the attribute on the link rather than on its
    // target.
    const gboolean done = g_file_set_attribute_string(file, "metadata::custom-icon", value.constData(),
                                                      G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, &error);
    if (!done) {
        // The failure goes both to stderr and to the system log; without a GError, the output
        // shows code 0 and an empty message.
        std::fprintf(stderr, "error code: %d (%s)\n", error ? error->code : 0, error ? error->message : "");
        vexa::SysLog::log(LOG_WARNING, "Failed to set attribute string for file %s: %s.", path, error ? error->message : "");
        if (error)
            g_error_free(error);
        // The file object is released on both return paths.
        g_object_unref(file);
        return -1;
    }
    g_object_unref(file);
    return 0;
}

} // namespace DesktopData
} // namespace vexa::filewatcher
