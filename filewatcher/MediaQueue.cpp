#include "MediaQueue.h"

namespace vexa {

bool MediaQueue::add(const QString &path)
{
    if (m_paths.contains(path))
        return false;
    while (m_entries.size() >= kLimit) {
        m_paths.remove(m_entries.constFirst().path);
        m_entries.removeFirst();
        ++m_dropped;
    }
    m_entries.append(Entry{m_nextId++, path, -1});
    m_paths.insert(path);
    return true;
}

QList<MediaQueue::Entry> MediaQueue::poll(const SizeOf &sizeOf)
{
    QList<Entry> stable;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        const int64_t size = sizeOf(it->path);
        if (size < 0) {
            m_paths.remove(it->path);
            it = m_entries.erase(it);
            continue;
        }
        if (size == it->lastSize)
            stable.append(*it);
        else
            it->lastSize = size;
        ++it;
    }
    return stable;
}

void MediaQueue::remove(uint64_t id)
{
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it->id == id) {
            m_paths.remove(it->path);
            m_entries.erase(it);
            return;
        }
    }
}

int MediaQueue::takeDropped()
{
    const int dropped = m_dropped;
    m_dropped = 0;
    return dropped;
}

} // namespace vexa
