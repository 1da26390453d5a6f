/*
 * Sorts each container batch into one of four MediaFileLists by MIME type and mirrors it into the
 * shared folder through SharedDataLinks. For Listing batches it counts the records received
 * against the announced total to decide when the whole listing is complete.
 */
#include "MediaLibrary.h"

#include "SysLog.h"

#include <QtGlobal>

#include <climits>
#include <utility>

namespace vexa::manager {

MediaLibrary::MediaLibrary(SharedDataLinks links)
    : m_links(std::move(links))
{
}

bool MediaLibrary::onFilesList(int type, const AndroidMetaList &metas, int totalNum)
{
    if (type == Listing) {
        // Every Listing batch overwrites the total, so the latest batch's count is the one that
        // ends the listing.
        filesTotalNum = totalNum;
        // A listing that starts afresh replaces what was listed before.
        if (filesReceivedNum == 0) {
            pictureList.clear();
            videoList.clear();
            audioList.clear();
            documentList.clear();
        }
        // Computed in 64 bits and clamped, so the count cannot overflow int.
        filesReceivedNum = static_cast<int>(qMin<qint64>(qint64(filesReceivedNum) + metas.size(), INT_MAX));
    }
    // Placed after the Listing bookkeeping; unknown kinds return here and never touch the lists or
    // links.
    if (type != Listing && type != Added && type != Removed)
        return false;

    int dropped = 0;
    for (const AndroidMeta &meta : metas) {
        if (MediaFileList *list = fileListFor(meta.mime_type)) {
            // A removal never counts as dropped, even when no record with that path is listed.
            if (type == Removed)
                list->remove(meta);
            else if (list->append(meta) == MediaFileList::Filed::Full)
                ++dropped;
        }
        // Linking does not depend on the list: records in no category, duplicates and records
        // dropped at a bound are still linked.
        if (type == Removed)
            m_links.unlink(meta);
        else
            m_links.link(meta);
    }

    if (dropped > 0) {
        // Still announced and linked: only the lists are bounded.
        m_dropped += dropped;
        m_throttle.log(LOG_ERR, "lists full",
                       "[vexamanager] media file lists are full: %d records of this batch dropped, %lld in all.", dropped,
                       m_dropped);
    }

    // An empty batch is never announced, even when it would complete a listing.
    if (metas.isEmpty())
        return false;
    if (type != Listing)
        return true;
    // Example: with a total of 500, batches of 200 and 200 return false and a third of 100 returns
    // true.
    if (filesReceivedNum < filesTotalNum)
        return false;
    // Resetting here lets the next Listing batch start afresh and clear the lists.
    filesTotalNum = 0;
    filesReceivedNum = 0;
    return true;
}

AndroidMetaList MediaLibrary::getAllFiles(const QString &uri) const
{
    if (uri == QLatin1String("vexa:///picture"))
        return pictureList.records();
    if (uri == QLatin1String("vexa:///video"))
        return videoList.records();
    if (uri == QLatin1String("vexa:///audio"))
        return audioList.records();
    if (uri == QLatin1String("vexa:///document"))
        return documentList.records();
    return AndroidMetaList();
}

bool MediaLibrary::filesIsEmpty() const
{
    return pictureList.isEmpty() && videoList.isEmpty() && audioList.isEmpty() && documentList.isEmpty();
}

void MediaLibrary::clear()
{
    pictureList.clear();
    videoList.clear();
    audioList.clear();
    documentList.clear();
    filesTotalNum = 0;
    filesReceivedNum = 0;
}

MediaFileList *MediaLibrary::fileListFor(const QString &mimeType)
{
    // These are substring matches taken in this order, so "text/plain" goes to documents, and a
    // type matching none of them, such as "font/ttf", is listed nowhere.
    if (mimeType.contains(QLatin1String("image")))
        return &pictureList;
    if (mimeType.contains(QLatin1String("video")))
        return &videoList;
    if (mimeType.contains(QLatin1String("audio")))
        return &audioList;
    if (mimeType.contains(QLatin1String("application")) || mimeType.contains(QLatin1String("text")))
        return &documentList;
    return nullptr;
}

} // namespace vexa::manager
