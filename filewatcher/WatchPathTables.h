#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

namespace vexa::filewatcher {

// A link at linkPath that stands for the watched path itself (or, for a
// storage path, for the FUSE file system mounted there).
struct LinkedPathEntry
{
    QString linkPath;
    QString iconPath;
    bool linkEnabled = false;
};

// The link linkDir/linkName → linkTarget, kept while the watched path exists.
struct PendingPathEntry
{
    QString dependPath;
    QString linkTarget;
    QString linkName;
    QString linkDir;
};

// The link linkPath → target, kept while the watched path and at least one
// of its dependencies exist.
struct DependPathEntry
{
    QString target;
    QStringList dependencies;
    QString linkPath;
    QString iconPath;
    bool linkEnabled = false;
};

struct LinkPathEntry
{
    QString linkPath;
    QString target;
};

// Keyed by the watched path. The daemon itself runs with all of them empty.
struct WatchPathTables
{
    QHash<QString, LinkedPathEntry> normalPaths;
    QHash<QString, LinkedPathEntry> storagePaths;
    QHash<QString, PendingPathEntry> pendingPaths;
    QHash<QString, DependPathEntry> dependPaths;
    QHash<QString, LinkPathEntry> linkPaths;
};

} // namespace vexa::filewatcher
