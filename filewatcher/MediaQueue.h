#pragma once

#include <QList>
#include <QSet>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>

namespace vexa::filewatcher {

// The files on their way to the manager, in the order they were found: each
// waits until it is whole, then until the manager took its record. A path is
// queued once. A file its writer closed, or one moved in, is whole when it
// is found; one found by a walk (whose writer may still be at it) is whole
// once its size holds still between two looks one interval apart.
//
// The queue holds at most kLimit entries, so that a manager gone or failing
// for long, or a burst larger than any manager takes at once, cannot make
// the daemon grow without end. Past it nothing is dropped: add() says the
// queue is full, and the finder remembers where to look again once it has
// room (hasRoom) again.
//
// Each entry keeps its own time: its first look is when it was found (or,
// when its size was not seen then, the first poll after it was queued), and
// each next one an interval after the one before. A file that was complete
// when it was found thus goes one interval later, not up to two, as it did
// when all entries were looked at on one common beat; one whose bytes came
// after its first look goes an interval after the look that saw them.
class MediaQueue
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kLimit = 10000;

    struct Entry
    {
        uint64_t id = 0;
        QString path;
        int64_t lastSize = -1;      // -1: not looked at yet
        Clock::time_point lookedAt; // when lastSize was seen
        bool still = false;         // the last two looks saw one size
    };

    enum class Arrival {
        Settling, // found by a walk: it goes once its size holds still
        Whole,    // closed by its writer, or moved in: it goes at the next poll
    };
    enum class Added { Queued, Known, Full };

    explicit MediaQueue(std::chrono::milliseconds interval = std::chrono::milliseconds(100))
        : m_interval(interval)
    {
    }

    // The size of the file at a path, or -1 when it is gone.
    using SizeOf = std::function<int64_t(const QString &path)>;

    // Appends `path` unless it is queued already (Known) or the queue is
    // full (Full). A file whose size was seen when it was found (`size`, at
    // `seenAt`) has had its first look: its next one is an interval after
    // that, not after the first poll. A whole one goes at the next poll.
    Added add(const QString &path, int64_t size = -1, Clock::time_point seenAt = Clock::time_point(),
              Arrival arrival = Arrival::Settling);
    bool contains(const QString &path) const { return m_paths.contains(path); }
    // Takes `path` out of the queue, unless its record is on its way: false
    // then, and when it was not queued.
    bool remove(const QString &path);
    // Whether what was left out may be looked for again: the queue is at
    // most half full, so that what a look finds has room, and the look is
    // not made again for every few entries taken.
    bool hasRoom() const { return m_entries.size() <= kLimit / 2; }

    // Looks at the sizes that are due at `now`: an entry not looked at yet,
    // and each other whose last look is an interval old. Entries whose file
    // is gone leave the queue; those whose size is the one of their last
    // look are returned, in queue order, for delivery; the others remember
    // the size seen now. An entry found still and not taken yet is returned
    // also between its looks, so that it keeps its place in the order found:
    // a file found later never goes ahead of it only because its own look
    // fell due first.
    //
    // While deliveries wait (`Looks::Unsettled`), entries found still are
    // neither looked at nor returned: they get their next look once the
    // records may go again, and that look decides whether they go at once.
    enum class Looks { All, Unsettled };
    QList<Entry> poll(const SizeOf &sizeOf, Clock::time_point now, Looks looks = Looks::All);

    // When the next look of `looks` is due (an entry not looked at yet:
    // now), or `later` when none is.
    Clock::time_point nextLook(Clock::time_point later, Looks looks = Looks::All) const;

    // The record of entry `id` is about to go: false when the entry is no
    // longer queued (it was taken out since it was found whole), and then it
    // does not go.
    bool send(uint64_t id);
    // The record of the entry being sent went, or its file proved to be no
    // media (`done`): the entry leaves the queue. Otherwise it stays for
    // another try.
    void sent(bool done);

    int size() const { return m_entries.size(); }

private:
    std::chrono::milliseconds m_interval;
    QList<Entry> m_entries;
    QSet<QString> m_paths;
    uint64_t m_nextId = 1;
    // The entry whose record is on its way (0: none).
    uint64_t m_sending = 0;
};

} // namespace vexa::filewatcher
