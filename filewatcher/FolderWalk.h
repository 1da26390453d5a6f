#pragma once

#include "LogThrottle.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <cstdint>
#include <functional>
#include <sys/stat.h>
#include <vector>

namespace vexa::filewatcher {

// The walk of the watched folders: each folder watched and its entries read,
// then closed before the walk goes deeper, so that it holds one folder open
// however deep the tree (one per level ran out of descriptors under a limit
// of 64). The files it is asked to find come back in the order they changed.
//
// A folder whose watch or entries failed is remembered with the change time
// from which its files count as new, to be walked again when asked (at the
// next event near it, or the next rescan); each failure is logged with the
// path and the reason, at most one line a second (a tree made to exhaust the
// descriptors or watches must not flood the log).
class FolderWalk
{
public:
    // Which files of a folder to find: those whose change time is `sinceNs`
    // or later; kAll every one, kNone none.
    static constexpr int64_t kAll = INT64_MIN;
    static constexpr int64_t kNone = INT64_MAX;
    // File times come from the kernel's coarse clock, which lags the wall
    // clock by up to a tick: what counts from a moment looks this much
    // further back.
    static constexpr int64_t kClockSlackNs = 100000000;

    struct Folder
    {
        QByteArray path;
        int64_t sinceNs;
    };
    struct Found
    {
        QString path;
        struct stat status;
    };

    // `watch` watches a folder, false when that failed (and says why);
    // `watched` tells whether a folder is watched already.
    FolderWalk(std::function<bool(const QString &)> watch, std::function<bool(const QString &)> watched);

    // Walks each folder and every one below it. Below a folder that is not
    // watched yet and changed since its `sinceNs` (it came while events were
    // lost), every file counts.
    std::vector<Found> walk(std::vector<Folder> folders);

    // Takes the folders that failed out of the list to walk them again: those
    // in or directly below `folder`, every one when it is empty.
    std::vector<Folder> takeFailed(const QString &folder = QString());
    // The oldest change time a folder that failed will be walked from;
    // kNone when none failed.
    int64_t oldestFailure() const { return m_oldestFailure; }

    static int64_t changeTimeNs(const struct stat &status);
    static int64_t nowNs();

private:
    void failed(const QString &folder, int64_t fromNs);

    LogThrottle m_log;
    std::function<bool(const QString &)> m_watch;
    std::function<bool(const QString &)> m_watched;
    QMap<QString, int64_t> m_failed;
    int64_t m_oldestFailure = kNone;
};

} // namespace vexa::filewatcher
