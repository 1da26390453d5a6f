#pragma once

#include <QHash>
#include <QString>

#include <sys/stat.h>
#include <sys/types.h>

namespace vexa::filewatcher {

// The new pictures and videos whose writer has not closed them yet. A file
// is whole once its writer closed it after writing, however long it paused
// meanwhile; one that is still empty at its close waits for the writer that
// fills it. Each file is known by its path and its inode, so that another
// file put under the same name is not taken for it.
//
// At most kLimit are remembered: a writer's files that never close (or were
// removed while open) are let go once the list is full and they are gone; a
// new file that then finds no place is left to the size-still rule.
class UnclosedFiles
{
public:
    static constexpr int kLimit = 10000;

    // False when the list is full.
    bool add(const QString &path, const struct stat &status);
    // Whether the file was remembered; it is not any more.
    bool take(const QString &path, const struct stat &status);
    bool contains(const QString &path, const struct stat &status) const;
    void remove(const QString &path) { m_files.remove(path); }
    // Every close may have been lost (the kernel's event queue overflowed):
    // the rescan that follows finds these files.
    void clear() { m_files.clear(); }

private:
    struct Inode
    {
        dev_t device;
        ino_t inode;
    };
    // Lets go of the files that are gone. After a look that found none, the
    // next comes only after kPruneEvery more files found no place: a full
    // list of live files is not looked through at every new file.
    void prune();
    static constexpr int kPruneEvery = 100;

    QHash<QString, Inode> m_files;
    int m_refusedSincePrune = kPruneEvery;
};

} // namespace vexa::filewatcher
