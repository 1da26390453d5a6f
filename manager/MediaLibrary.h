#pragma once

#include "AndroidMeta.h"
#include "LogThrottle.h"
#include "MediaFileList.h"
#include "SharedDataLinks.h"

#include <QString>

namespace vexa::manager {

// The container's media database as the desktop sees it: the container
// reports its files in batches, which are sorted by MIME type into four
// lists (pictures, videos, audio, documents) and linked into each
// application's folder of the shared data folder. The lists answer
// getAllFiles; what a batch announces is up to the caller.
//
// Each list is bounded (MediaFileList); a record past a bound is not listed,
// and the records dropped are counted in a log line.
class MediaLibrary
{
public:
    // The kinds of a batch.
    enum { Listing = 0, Added = 1, Removed = 2 };

    // links: where the records are linked.
    explicit MediaLibrary(SharedDataLinks links = SharedDataLinks());

    // Files and links one batch of records. A full listing comes in batches
    // of kind Listing that add up to totalNum records: the first replaces the
    // lists, the one that completes it is announced. Returns whether the
    // batch is to be announced now (once, whole, after it is filed).
    bool onFilesList(int type, const AndroidMetaList &metas, int totalNum);

    // The records of "vexa:///picture", "vexa:///video", "vexa:///audio" or
    // "vexa:///document" in the order they were filed; none for any other
    // uri.
    AndroidMetaList getAllFiles(const QString &uri) const;
    bool filesIsEmpty() const;
    // Forgets every record and a listing under way.
    void clear();

private:
    // The list a record of that MIME type is filed in; null for none.
    MediaFileList *fileListFor(const QString &mimeType);

    const SharedDataLinks m_links;
    MediaFileList pictureList;
    MediaFileList videoList;
    MediaFileList audioList;
    MediaFileList documentList;
    int filesTotalNum = 0;
    int filesReceivedNum = 0;
    // Records not listed since the start, and the throttle of their line.
    long long m_dropped = 0;
    vexa::LogThrottle m_throttle;
};

} // namespace vexa::manager
