#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <sys/stat.h>
#include <sys/types.h>

namespace vexa::filewatcher {

// The user's folders the media service watches (documents, downloads,
// pictures, movies, music, desktop), each known by the name the desktop
// gives it. A user folder is watched at its place: the folder itself, or,
// when it is the user's own link to a folder the user owns (~/Pictures ->
// /data/Pictures, a folder kept on another disk), that folder, whose files
// are then reported under the user folder's name. No other link is
// followed: not one of another owner or to another's folder, nor any inside
// the watched trees.
//
// A user folder is remembered also while it is missing, so that it is
// watched when it appears: the media service watches its parent (the home
// folder) for its name.
class UserFolders
{
public:
    // Where the user folder `name` is watched now: its real path when it is
    // a folder, or when it is a link of `uid`'s to a folder of `uid`'s;
    // empty otherwise.
    static QString place(const QString &name, uid_t uid);
    // Whether a link (`link`, from lstat) to `target` (from stat) is the
    // user's own link to a folder the user owns.
    static bool isOwnLink(const struct stat &link, const struct stat &target, uid_t uid);

    explicit UserFolders(uid_t uid)
        : m_uid(uid)
    {
    }

    // Remembers the user folder `name` (once) and looks again where it is
    // watched: its place now, empty when it has none.
    QString settle(const QString &name);

    // Whether `path` is the name of a user folder.
    bool isName(const QString &path) const;
    QStringList names() const;
    // Whether `directory` lies in a user folder's watched tree.
    bool covers(const QString &directory) const;
    // `path`, found in a watched tree, as it is reported: under the place of
    // a user folder that is the user's own link it is given under the
    // folder's name. The nearest place counts, when one lies within another.
    // (A link on the way to a user folder, above it, is no link of the
    // folder's: its files keep their real paths.)
    QString reported(const QString &path) const;

private:
    struct Folder
    {
        QString name;
        QString place;
        bool linked;
    };
    // The folder whose place holds `path`, nearest first; null when none.
    const Folder *holding(const QString &path) const;

    uid_t m_uid;
    QList<Folder> m_folders;
};

} // namespace vexa::filewatcher
