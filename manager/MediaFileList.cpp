/*
 * Files records in arrival order in a std::list and keeps a hash from path to each record's list
 * iterator, so duplicate checks and removals by path need no scan. A running byte total enforces
 * the text bound alongside the record count.
 */
#include "MediaFileList.h"

namespace vexa::manager {

qint64 MediaFileList::textBytesOf(const AndroidMeta &meta)
{
    // Counts UTF-16 code units at two bytes each: a 40-character path, 10-character type and
    // 15-character package count as 130 bytes.
    return qint64(meta.path.size() + meta.mime_type.size() + meta.package_name.size()) * qint64(sizeof(QChar));
}

MediaFileList::Filed MediaFileList::append(const AndroidMeta &meta)
{
    // Checked before the bounds, so a duplicate reports Listed even when the list is full.
    if (m_index.contains(meta.path))
        return Filed::Listed;
    const qint64 text = textBytesOf(meta);
    if (m_records.size() >= size_t(kMaxRecords) || m_textBytes + text > kMaxTextBytes)
        return Filed::Full;
    // std::list iterators stay valid when other records are erased, which is why the index can
    // hold them.
    m_index.insert(meta.path, m_records.insert(m_records.end(), meta));
    m_textBytes += text;
    return Filed::Added;
}

bool MediaFileList::remove(const AndroidMeta &meta)
{
    const auto at = m_index.find(meta.path);
    if (at == m_index.end())
        return false;
    m_textBytes -= textBytesOf(*at.value());
    m_records.erase(at.value());
    m_index.erase(at);
    return true;
}

void MediaFileList::clear()
{
    m_records.clear();
    m_index.clear();
    m_textBytes = 0;
}

AndroidMetaList MediaFileList::records() const
{
    AndroidMetaList list;
    list.reserve(int(m_records.size()));
    for (const AndroidMeta &meta : m_records)
        list.append(meta);
    return list;
}

} // namespace vexa::manager
