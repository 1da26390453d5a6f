#include "MediaFileList.h"

namespace vexa::manager {

bool MediaFileList::append(const AndroidMeta &meta)
{
    if (m_paths.contains(meta.path))
        return false;
    m_paths.insert(meta.path);
    m_records.append(meta);
    return true;
}

bool MediaFileList::remove(const AndroidMeta &meta)
{
    if (!m_paths.remove(meta.path))
        return false;
    // Records are equal by path, and the index admits one per path.
    m_records.removeOne(meta);
    return true;
}

void MediaFileList::clear()
{
    m_records.clear();
    m_paths.clear();
}

} // namespace vexa::manager
