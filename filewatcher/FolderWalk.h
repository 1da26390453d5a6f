#pragma once

#include "LogThrottle.h"
#include "RescanClock.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <algorithm>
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
// A folder whose watch or entries failed is remembered with the moment from
// which its files count as new, to be walked again when asked (at the next
// event near it, or the next rescan); each failure is logged with the path
// and the reason, at most one line a second (a tree made to exhaust the
// descriptors or watches must not flood the log). A folder that holds files
// the queue had no room for is remembered the same way, apart, to be walked
// again once there is room (later, takeLater).
//
// Moments are those of the RescanClock: a file counts from a moment when its
// change time is at or after the moment's earliest change time.
class FolderWalk
{
public:
    // Which files of a folder to find: those changed at `sinceNs` (a moment)
    // or later; kAll every one, kNone none.
    static constexpr int64_t kAll = RescanClock::kAll;
    static constexpr int64_t kNone = RescanClock::kNone;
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
    FolderWalk(std::function<bool(const QString &)> watch, std::function<bool(const QString &)> watched,
               RescanClock &clock);

    // Walks each folder and every one below it. Below a folder that is not
    // watched yet and changed since its `sinceNs` (it came while events were
    // lost), every file counts.
    std::vector<Found> walk(std::vector<Folder> folders);

    // Takes the folders that failed out of the list to walk them again: those
    // in or directly below `folder`, every one when it is empty.
    std::vector<Folder> takeFailed(const QString &folder = QString());

    // Remembers `folder` to be walked again from the moment `sinceNs`, once
    // the files found there have room; a folder remembered already keeps the
    // earlier moment. As many as the folders that held such files, each of
    // which is watched or failed: bounded by what the watcher holds already.
    void later(const QString &folder, int64_t sinceNs);
    // Takes every folder remembered by later() out of the list.
    std::vector<Folder> takeLater();

    // The oldest moment a folder that failed, or one remembered by later(),
    // will be walked from; kNone when there is none.
    int64_t oldestMark() const { return std::min(m_oldestFailure, m_oldestLater); }

    static int64_t changeTimeNs(const struct stat &status);

private:
    void failed(const QString &folder, int64_t fromNs);

    LogThrottle m_log;
    std::function<bool(const QString &)> m_watch;
    std::function<bool(const QString &)> m_watched;
    RescanClock &m_clock;
    QMap<QString, int64_t> m_failed;
    int64_t m_oldestFailure = kNone;
    QMap<QString, int64_t> m_later;
    int64_t m_oldestLater = kNone;
};

} // namespace vexa::filewatcher
