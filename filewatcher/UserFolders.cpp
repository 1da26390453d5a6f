/*
 * Keeps the user folders by name with the path each is watched at, resolved by realpath when the
 * name is a folder or the user's own link to the user's own folder. settle refreshes or adds an
 * entry, holding picks the longest place containing a path, and reported maps paths under a linked
 * place back under the folder's name.
 */
#include "UserFolders.h"

#include <QFile>

#include <memory>
#include <stdlib.h>

namespace vexa::filewatcher {

namespace {

bool within(const QString &path, const QString &folder)
{
    // Matches whole path components: with folder /a/b, both /a/b and /a/b/c match but /a/bc does
    // not; a folder ending in a slash, such as /, matches any path starting with it.
    return path.startsWith(folder)
           && (path.size() == folder.size() || folder.endsWith(QLatin1Char('/'))
               || path.at(folder.size()) == QLatin1Char('/'));
}

} // namespace

bool UserFolders::isOwnLink(const struct stat &link, const struct stat &target, uid_t uid)
{
    return S_ISLNK(link.st_mode) && link.st_uid == uid && S_ISDIR(target.st_mode) && target.st_uid == uid;
}

QString UserFolders::place(const QString &name, uid_t uid)
{
    const QByteArray path = QFile::encodeName(name);
    struct stat link;
    struct stat target;
    if (name.isEmpty() || ::lstat(path.constData(), &link) != 0)
        return QString();
    // A link owned by another user, or pointing at another's folder or at a non-folder, yields no
    // place.
    if (!S_ISDIR(link.st_mode)
        && !(S_ISLNK(link.st_mode) && ::stat(path.constData(), &target) == 0 && isOwnLink(link, target, uid)))
        return QString();
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.constData(), nullptr), &::free);
    return resolved ? QFile::decodeName(resolved.get()) : QString();
}

QString UserFolders::settle(const QString &name)
{
    const QString now = place(name, m_uid);
    struct stat status;
    // linked is true only when a place was found and the name itself is a link, so only followed
    // links get their paths rewritten.
    const bool linked = !now.isEmpty() && ::lstat(QFile::encodeName(name).constData(), &status) == 0
                        && S_ISLNK(status.st_mode);
    for (Folder &folder : m_folders) {
        if (folder.name == name) {
            folder.place = now;
            folder.linked = linked;
            return now;
        }
    }
    // An empty name is never stored, though its empty place is still returned.
    if (!name.isEmpty())
        m_folders.append(Folder{name, now, linked});
    return now;
}

bool UserFolders::isName(const QString &path) const
{
    for (const Folder &folder : m_folders) {
        if (folder.name == path)
            return true;
    }
    return false;
}

QStringList UserFolders::names() const
{
    QStringList list;
    for (const Folder &folder : m_folders)
        list << folder.name;
    return list;
}

const UserFolders::Folder *UserFolders::holding(const QString &path) const
{
    const Folder *nearest = nullptr;
    for (const Folder &folder : m_folders) {
        if (!folder.place.isEmpty() && within(path, folder.place)
            && (!nearest || folder.place.size() > nearest->place.size()))
            nearest = &folder;
    }
    return nearest;
}

bool UserFolders::covers(const QString &directory) const
{
    return holding(directory) != nullptr;
}

QString UserFolders::reported(const QString &path) const
{
    const Folder *folder = holding(path);
    if (!folder || !folder->linked)
        return path;
    // The place "/" keeps its slash in the rest.
    const int kept = folder->place.endsWith(QLatin1Char('/')) ? folder->place.size() - 1 : folder->place.size();
    return folder->name + path.mid(kept);
}

} // namespace vexa::filewatcher
