/*
 * Keeps a hash from key to moment for contains() and a deque in queue order that decides what is
 * forgotten first.
 */
#include "RecentFiles.h"

namespace vexa::filewatcher {

QString RecentFiles::key(const QString &path, const struct stat &status)
{
    // The null character parts path from device and inode, so a new inode under the same path
    // gives a new key.
    return path + QLatin1Char('\0') + QString::number(status.st_dev) + QLatin1Char(':')
           + QString::number(status.st_ino);
}

void RecentFiles::keepFrom(int64_t moment)
{
    // Stops only with fewer than kLimit kept, leaving room for one insert; a deque entry whose key
    // was queued again has an older moment than the hash's and erases nothing.
    while (!m_order.empty() && (m_order.front().second < moment || m_order.size() >= kLimit)) {
        const auto known = m_files.constFind(m_order.front().first);
        if (known != m_files.constEnd() && *known == m_order.front().second)
            m_files.erase(known);
        m_order.pop_front();
    }
}

bool RecentFiles::contains(const QString &path, const struct stat &status) const
{
    return m_files.contains(key(path, status));
}

void RecentFiles::insert(const QString &path, const struct stat &status, int64_t moment)
{
    const QString name = key(path, status);
    m_files.insert(name, moment);
    m_order.emplace_back(name, moment);
}

void RecentFiles::remove(const QString &path, const struct stat &status)
{
    m_files.remove(key(path, status));
}

} // namespace vexa::filewatcher
