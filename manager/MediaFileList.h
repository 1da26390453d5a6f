#pragma once

#include "AndroidMeta.h"

#include <QSet>
#include <QString>

namespace vexa::manager {

// One category of the container's media database as the desktop sees it:
// the records in the order they were filed, and an index on their paths.
// A full listing can run to tens of thousands of files, and every record of
// it is checked for a duplicate; the index keeps that check from turning the
// listing into a quadratic scan.
class MediaFileList
{
public:
    // Files the record unless one with the same path is already listed.
    // Returns whether it was added.
    bool append(const AndroidMeta &meta);
    // Removes the record with the same path, if one is listed. Returns
    // whether one was.
    bool remove(const AndroidMeta &meta);
    bool contains(const QString &path) const { return m_paths.contains(path); }

    void clear();
    bool isEmpty() const { return m_records.isEmpty(); }
    int size() const { return m_records.size(); }
    // In the order the records were filed.
    const AndroidMetaList &records() const { return m_records; }

private:
    AndroidMetaList m_records;
    QSet<QString> m_paths;
};

} // namespace vexa::manager
