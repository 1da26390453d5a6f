#include "MediaFileList.h"

namespace vexa::manager {

qint64 MediaFileList::textBytesOf(const AndroidMeta &meta)
{
    return qint64(meta.path.size() + meta.mime_type.size() + meta.package_name.size()) * qint64(sizeof(QChar));
}

MediaFileList::Filed MediaFileList::append(const AndroidMeta &meta)
{
    if (m_paths.contains(meta.path))
        return Filed::Listed;
    const qint64 text = textBytesOf(meta);
    if (m_records.size() >= kMaxRecords || m_textBytes + text > kMaxTextBytes)
        return Filed::Full;
    m_paths.insert(meta.path);
    m_records.append(meta);
    m_textBytes += text;
    return Filed::Added;
}

bool MediaFileList::remove(const AndroidMeta &meta)
{
    if (!m_paths.remove(meta.path))
        return false;
    // Records are equal by path, and the index admits one per path.
    const int at = m_records.indexOf(meta);
    m_textBytes -= textBytesOf(m_records.at(at));
    m_records.removeAt(at);
    return true;
}

void MediaFileList::clear()
{
    m_records.clear();
    m_paths.clear();
    m_textBytes = 0;
}

} // namespace vexa::manager
