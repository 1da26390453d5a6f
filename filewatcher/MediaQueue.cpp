/*
 * Keeps the entry list and the path set in step: add, remove, poll and sent each change both, so
 * that contains() and add()'s Known check are set lookups. An entry goes from add, through polls
 * until it is found still, to send and sent around the call to the manager. m_sending marks the
 * one entry between send and sent, which remove leaves in place.
 */
#include "MediaQueue.h"

#include <algorithm>

namespace vexa::filewatcher {

MediaQueue::Added MediaQueue::add(const QString &path, int64_t size, Clock::time_point seenAt, Arrival arrival)
{
    if (m_paths.contains(path))
        return Added::Known;
    if (m_entries.size() >= kLimit)
        return Added::Full;
    // A negative size means none was seen: lastSize -1 and a zero lookedAt make the first poll
    // look at it at once.
    Entry entry{m_nextId++, path, size >= 0 ? size : -1, size >= 0 ? seenAt : Clock::time_point()};
    // Whole: its look when found counts as the second of two that agree.
    entry.still = arrival == Arrival::Whole && size >= 0;
    m_entries.append(entry);
    m_paths.insert(path);
    return Added::Queued;
}

bool MediaQueue::remove(const QString &path)
{
    if (!m_paths.contains(path))
        return false;
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it->path == path) {
            // The entry on its way stays, and so does its path, so it still counts as queued.
            if (it->id == m_sending)
                return false;
            m_entries.erase(it);
            break;
        }
    }
    m_paths.remove(path);
    return true;
}

QList<MediaQueue::Entry> MediaQueue::poll(const SizeOf &sizeOf, Clock::time_point now, Looks looks)
{
    QList<Entry> stable;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it->still && looks == Looks::Unsettled) {
            ++it;
            continue;
        }
        // Between looks a still entry comes back again in its place: A still since 0 ms and B
        // found still at 50 ms both return at 60 ms, A first.
        if (it->lastSize >= 0 && now - it->lookedAt < m_interval) {
            if (it->still)
                stable.append(*it);
            ++it;
            continue;
        }
        const int64_t size = sizeOf(it->path);
        if (size < 0) {
            m_paths.remove(it->path);
            it = m_entries.erase(it);
            continue;
        }
        // Any change of size clears still, so the entry needs one more interval with no change.
        it->still = size == it->lastSize;
        if (it->still)
            stable.append(*it);
        it->lastSize = size;
        it->lookedAt = now;
        ++it;
    }
    return stable;
}

MediaQueue::Clock::time_point MediaQueue::nextLook(Clock::time_point later, Looks looks) const
{
    Clock::time_point next = later;
    for (const Entry &entry : m_entries) {
        if (entry.still && looks == Looks::Unsettled)
            continue;
        // An entry not looked at yet is due at once; min() is earlier than any other time.
        if (entry.lastSize < 0)
            return Clock::time_point::min();
        next = std::min(next, entry.lookedAt + m_interval);
    }
    return next;
}

bool MediaQueue::send(uint64_t id)
{
    const bool queued = std::any_of(m_entries.cbegin(), m_entries.cend(),
                                    [id](const Entry &entry) { return entry.id == id; });
    // An id no longer queued clears m_sending, so a following sent(true) removes nothing.
    m_sending = queued ? id : 0;
    return queued;
}

void MediaQueue::sent(bool done)
{
    if (done) {
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (it->id == m_sending) {
                m_paths.remove(it->path);
                m_entries.erase(it);
                break;
            }
        }
    }
    m_sending = 0;
}

} // namespace vexa::filewatcher
