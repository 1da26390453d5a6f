#pragma once

#include <QHash>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <sys/stat.h>
#include <utility>

namespace vexa::filewatcher {

// The files queued lately, each by its path and inode, with the moment
// (RescanClock) it was queued, so that a rescan that finds one again does not
// report it again; a new file under an old name is new. They are kept from
// the moment the rescans may look back to on, at most kLimit.
class RecentFiles
{
public:
    // Some 15 MB. More can only be queued while the watcher never once
    // catches up with its events, nor has room for all it finds.
    static constexpr size_t kLimit = 100000;

    // Forgets the files queued before `moment`, and the oldest past kLimit.
    void keepFrom(int64_t moment);
    bool contains(const QString &path, const struct stat &status) const;
    void insert(const QString &path, const struct stat &status, int64_t moment);
    void remove(const QString &path, const struct stat &status);

private:
    static QString key(const QString &path, const struct stat &status);

    // Keys in the order they were queued, with that moment; a key taken out
    // and queued again has a later moment in m_files than its old place here.
    std::deque<std::pair<QString, int64_t>> m_order;
    QHash<QString, int64_t> m_files;
};

} // namespace vexa::filewatcher
