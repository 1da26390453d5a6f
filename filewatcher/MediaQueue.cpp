#include "MediaQueue.h"

#include <algorithm>

namespace vexa::filewatcher {

bool MediaQueue::add(const QString &path, int64_t size, Clock::time_point seenAt)
{
    if (m_paths.contains(path))
        return false;
    m_entries.append(Entry{m_nextId++, path, size >= 0 ? size : -1, size >= 0 ? seenAt : Clock::time_point()});
    m_paths.insert(path);
    trim();
    return true;
}

void MediaQueue::setBounded(bool bounded)
{
    m_bounded = bounded;
    trim();
}

void MediaQueue::trim()
{
    while (m_bounded && m_entries.size() > kLimit) {
        // A record on its way may yet be taken: whether it was lost is known
        // once its answer came.
        if (m_entries.constFirst().id == m_sending)
            m_sendingDropped = true;
        else
            ++m_dropped;
        m_paths.remove(m_entries.constFirst().path);
        m_entries.removeFirst();
    }
}

QList<MediaQueue::Entry> MediaQueue::poll(const SizeOf &sizeOf, Clock::time_point now, Looks looks)
{
    QList<Entry> stable;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it->still && looks == Looks::Unsettled) {
            ++it;
            continue;
        }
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
    m_sending = queued ? id : 0;
    m_sendingDropped = false;
    return queued;
}

void MediaQueue::sent(bool done)
{
    if (m_sendingDropped) {
        if (!done)
            ++m_dropped;
    } else if (done) {
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (it->id == m_sending) {
                m_paths.remove(it->path);
                m_entries.erase(it);
                break;
            }
        }
    }
    m_sending = 0;
    m_sendingDropped = false;
}

int MediaQueue::takeDropped()
{
    const int dropped = m_dropped;
    m_dropped = 0;
    return dropped;
}

} // namespace vexa::filewatcher
