#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace vexa::filewatcher {

// What the file watcher reads of the container's data and the host, as
// decisions over the bytes, so that they can be tried without either.
namespace DesktopData {

// Where the container kept the data of the user's container before the
// rename; today's is UserIdentity::sharedDataPath().
extern const QString kLegacyDataRoot;

// Desktop links into these are what the container's sharing leaves behind.
QStringList staleLinkTargets(const QString &sharedDataFolder, const QString &legacyContainerName);

// The container's list of installed applications: whether its "data" array
// has an element. Anything else (bad JSON, no key, no array) is no.
bool hasInstalledApps(const QByteArray &json);

// Reads the file `relative` below the container's folder `containerDir`: at
// most maxSize bytes, a regular file only, reached without following a
// symbolic link anywhere on the way (the container writes the folders below
// its own). False when it is none of these; `error` says why, and is empty
// when there is simply no such file.
bool readContainerFile(const QString &containerDir, const QString &relative, qint64 maxSize, QByteArray *contents,
                       QString *error);

// The "metadata::custom-icon" value for an icon file on a host whose
// /etc/lsb-release reads `lsbRelease`.
QByteArray customIconValue(const QByteArray &lsbRelease, const QByteArray &iconPath);

// Gives `path` (a link itself, not followed) the custom icon `iconPath` in
// the desktop's file metadata. 0 on success, -1 on failure.
int setCustomIcon(const char *path, const char *iconPath);

} // namespace DesktopData

} // namespace vexa::filewatcher
