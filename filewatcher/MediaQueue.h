#pragma once

#include <QList>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>

namespace vexa {

// The files on their way to the manager, in the order they were found: each
// waits until its size holds still between two polls, then until the manager
// took its record. A path is queued once. The queue is bounded: past kLimit
// entries the oldest are dropped and counted, so that a manager gone for
// long cannot make the daemon grow without end.
class MediaQueue
{
public:
    static constexpr int kLimit = 10000;

    struct Entry
    {
        uint64_t id = 0;
        QString path;
        int64_t lastSize = -1;
    };

    // The size of the file at a path, or -1 when it is gone.
    using SizeOf = std::function<int64_t(const QString &path)>;

    // Appends `path` unless it is queued already. False when it was.
    bool add(const QString &path);
    bool contains(const QString &path) const { return m_paths.contains(path); }

    // One poll of the sizes: entries whose file is gone leave the queue; the
    // entries whose size is the one seen at the poll before are returned, in
    // queue order, for delivery; the others remember the size seen now.
    QList<Entry> poll(const SizeOf &sizeOf);

    // Takes an entry out once it was delivered (or found to be no media).
    void remove(uint64_t id);

    // How many entries were dropped since the last call.
    int takeDropped();

    int size() const { return m_entries.size(); }

private:
    QList<Entry> m_entries;
    QSet<QString> m_paths;
    uint64_t m_nextId = 1;
    int m_dropped = 0;
};

} // namespace vexa
