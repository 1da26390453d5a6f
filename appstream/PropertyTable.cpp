#include "PropertyTable.h"

namespace vexa::appstream {

void PropertyTable::set(const QString &key, const QString &value, const Sink &sink)
{
    m_values.insert(key, value);
    if (m_forwarding && sink)
        sink(key, value);
}

void PropertyTable::forwardAll(const Sink &sink)
{
    if (sink) {
        for (auto it = m_values.constBegin(); it != m_values.constEnd(); ++it)
            sink(it.key(), it.value());
    }
    m_forwarding = true;
}

} // namespace vexa::appstream
