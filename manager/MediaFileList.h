#pragma once

#include "AndroidMeta.h"

#include <QHash>
#include <QString>

#include <list>

namespace vexa::manager {

// One category of the container's media database as the desktop sees it:
// the records in the order they were filed, and an index on their paths.
// A full listing can run to tens of thousands of files, and every record of
// it is checked for a duplicate; a container that empties a folder removes
// as many. The index finds a record's place in the order by its path, so
// neither turns into a scan of the list per record.
//
// The records come from the container, which may send any number of them
// with paths as long as its events allow, so a list is bounded: by its
// records and by the text they hold (path, type and package, as UTF-16).
class MediaFileList
{
public:
    // Several times a large phone's gallery, so that a real library is
    // never cut.
    static constexpr int kMaxRecords = 20000;
    // Twenty thousand paths of 200 characters; with it a getAllFiles reply
    // stays far under D-Bus's 64 MiB bound on an array.
    static constexpr qint64 kMaxTextBytes = 8 * 1024 * 1024;

    enum class Filed {
        Added,
        Listed, // a record with that path is listed already
        Full, // not listed: the list is at one of its bounds
    };

    // Files the record unless one with the same path is already listed or
    // the list is full.
    Filed append(const AndroidMeta &meta);
    // Removes the record with the same path, if one is listed. Returns
    // whether one was.
    bool remove(const AndroidMeta &meta);

    void clear();
    bool isEmpty() const { return m_records.empty(); }
    // In the order the records were filed.
    AndroidMetaList records() const;

    // The text of a record, as this list counts it.
    static qint64 textBytesOf(const AndroidMeta &meta);

private:
    using Records = std::list<AndroidMeta>;

    Records m_records;
    // Each listed path and its record.
    QHash<QString, Records::iterator> m_index;
    qint64 m_textBytes = 0;
};

} // namespace vexa::manager
