#include "FolderWalk.h"

#include "SysLog.h"

#include <QFile>
#include <QList>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <stdlib.h>

namespace vexa::filewatcher {

namespace {

// The names in `directory` that do not start with a dot, in the order the
// folder lists them; the folder is closed on return. False, with errno, when
// it cannot be opened.
bool listFolder(const QByteArray &directory, QList<QByteArray> *names)
{
    DIR *dir = ::opendir(directory.constData());
    if (!dir)
        return false;
    while (struct dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            names->append(QByteArray(entry->d_name));
    }
    ::closedir(dir);
    return true;
}

QString parentOf(const QString &path)
{
    return path.left(path.lastIndexOf(QLatin1Char('/')));
}

} // namespace

FolderWalk::FolderWalk(std::function<bool(const QString &)> watch, std::function<bool(const QString &)> watched,
                       RescanClock &clock)
    : m_watch(std::move(watch))
    , m_watched(std::move(watched))
    , m_clock(clock)
{
}

int64_t FolderWalk::changeTimeNs(const struct stat &status)
{
    return int64_t(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
}

std::vector<FolderWalk::Found> FolderWalk::walk(std::vector<Folder> folders)
{
    // Resolved once at each start: the paths below are built from it.
    for (Folder &folder : folders) {
        std::unique_ptr<char, decltype(&::free)> resolved(::realpath(folder.path.constData(), nullptr), &::free);
        folder.path = resolved ? QByteArray(resolved.get()) : QByteArray();
    }
    std::reverse(folders.begin(), folders.end());
    std::vector<Found> found;
    // Depth first, in the order the folders list their entries, with a list
    // of the folders still to see in place of a call per level.
    while (!folders.empty()) {
        const Folder folder = std::move(folders.back());
        folders.pop_back();
        struct stat status;
        if (folder.path.isEmpty() || ::lstat(folder.path.constData(), &status) != 0 || !S_ISDIR(status.st_mode))
            continue;
        const QString name = QFile::decodeName(folder.path);
        // A folder not watched yet came while events were lost: all it holds
        // is new, as when its creation is seen.
        const int64_t since = folder.sinceNs != kNone && !m_watched(name)
                                      && changeTimeNs(status) >= m_clock.changedSince(folder.sinceNs)
                                  ? kAll
                                  : folder.sinceNs;
        const int64_t changedFrom = m_clock.changedSince(since);
        const bool watched = m_watch(name);
        QList<QByteArray> names;
        const bool listed = listFolder(folder.path, &names);
        if (!listed)
            m_log.log(LOG_ERR, "open folder", "FileInotifyService: Failed to open folder %s: %s", folder.path.constData(),
                      std::strerror(errno));
        if (watched && listed) {
            if (m_failed.remove(name)) {
                m_oldestFailure = kNone;
                for (const int64_t from : qAsConst(m_failed))
                    m_oldestFailure = std::min(m_oldestFailure, from);
            }
        } else {
            // What it missed: all this walk was to find in it when it could
            // not be read, what comes after now when it could not be watched.
            failed(name, listed || since == kNone ? m_clock.now() - kClockSlackNs : since);
        }
        const size_t deeper = folders.size();
        for (const QByteArray &entry : qAsConst(names)) {
            const QByteArray child = folder.path + '/' + entry;
            if (::lstat(child.constData(), &status) != 0)
                continue;
            if (S_ISREG(status.st_mode) && since != kNone && (since == kAll || changeTimeNs(status) >= changedFrom))
                found.push_back(Found{QFile::decodeName(child), status});
            else if (S_ISDIR(status.st_mode))
                folders.push_back(Folder{child, since});
        }
        std::reverse(folders.begin() + deeper, folders.end());
    }
    // In the order the files came, as far as their change times tell; the
    // files of one clock tick in the order the walk found them.
    std::stable_sort(found.begin(), found.end(),
                     [](const Found &a, const Found &b) { return changeTimeNs(a.status) < changeTimeNs(b.status); });
    return found;
}

void FolderWalk::failed(const QString &folder, int64_t fromNs)
{
    const auto known = m_failed.constFind(folder);
    m_failed.insert(folder, known == m_failed.constEnd() ? fromNs : std::min(*known, fromNs));
    m_oldestFailure = std::min(m_oldestFailure, fromNs);
}

void FolderWalk::later(const QString &folder, int64_t sinceNs)
{
    const auto known = m_later.constFind(folder);
    m_later.insert(folder, known == m_later.constEnd() ? sinceNs : std::min(*known, sinceNs));
    m_oldestLater = std::min(m_oldestLater, sinceNs);
}

std::vector<FolderWalk::Folder> FolderWalk::takeLater()
{
    std::vector<Folder> taken;
    for (auto it = m_later.cbegin(); it != m_later.cend(); ++it)
        taken.push_back(Folder{QFile::encodeName(it.key()), it.value()});
    m_later.clear();
    m_oldestLater = kNone;
    return taken;
}

std::vector<FolderWalk::Folder> FolderWalk::takeFailed(const QString &folder)
{
    std::vector<Folder> taken;
    m_oldestFailure = kNone;
    for (auto it = m_failed.begin(); it != m_failed.end();) {
        if (folder.isEmpty() || it.key() == folder || parentOf(it.key()) == folder) {
            taken.push_back(Folder{QFile::encodeName(it.key()), it.value()});
            it = m_failed.erase(it);
        } else {
            m_oldestFailure = std::min(m_oldestFailure, it.value());
            ++it;
        }
    }
    return taken;
}

} // namespace vexa::filewatcher
