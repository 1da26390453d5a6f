/*
 * Tracks unclosed files by path together with device and inode. add refuses a new path when kLimit
 * entries remain even after pruning by lstat. contains and take match path and inode both, and
 * take forgets the path either way.
 */
#include "UnclosedFiles.h"

#include <QFile>

namespace vexa::filewatcher {

bool UnclosedFiles::add(const QString &path, const struct stat &status)
{
    // A path already present is only updated, so it never counts against the limit.
    if (m_files.size() >= kLimit && !m_files.contains(path)) {
        prune();
        if (m_files.size() >= kLimit)
            return false;
    }
    m_files.insert(path, Inode{status.st_dev, status.st_ino});
    return true;
}

bool UnclosedFiles::contains(const QString &path, const struct stat &status) const
{
    const auto known = m_files.constFind(path);
    return known != m_files.constEnd() && known->device == status.st_dev && known->inode == status.st_ino;
}

bool UnclosedFiles::take(const QString &path, const struct stat &status)
{
    const bool known = contains(path, status);
    // Another file under its name: the one remembered is gone from there.
    m_files.remove(path);
    return known;
}

void UnclosedFiles::prune()
{
    if (++m_refusedSincePrune < kPruneEvery)
        return;
    const int before = m_files.size();
    for (auto it = m_files.begin(); it != m_files.end();) {
        struct stat status;
        if (::lstat(QFile::encodeName(it.key()).constData(), &status) != 0 || status.st_dev != it->device
            || status.st_ino != it->inode)
            it = m_files.erase(it);
        else
            ++it;
    }
    // If pruning freed entries, the counter stays at kPruneEvery so the very next refusal prunes
    // again; if none were freed, it restarts at zero and the next look comes only after 100 more
    // refusals.
    m_refusedSincePrune = m_files.size() < before ? kPruneEvery : 0;
}

} // namespace vexa::filewatcher
