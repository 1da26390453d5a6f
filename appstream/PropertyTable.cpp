/*
 * Keeps the latest value of each container property and hands values to a sink once forwarding is
 * on.
 */
#include "PropertyTable.h"

#include "SysLog.h"

namespace vexa::appstream {

bool PropertyTable::set(const QString &key, const QString &value, const Sink &sink)
{
    // The bound stops only new keys: with 4096 keys stored, an existing key can still be replaced.
    if (m_values.size() >= kMaxKeys && !m_values.contains(key)) {
        m_dropped.log(LOG_ERR, "keys", "InteractCommunicator: The property table holds %d keys; a new key is dropped.",
                      kMaxKeys);
        return false;
    }
    m_values.insert(key, value);
    if (m_forwarding && sink)
        sink(key, value);
    return true;
}

void PropertyTable::forwardAll(const Sink &sink)
{
    if (sink) {
        for (auto it = m_values.constBegin(); it != m_values.constEnd(); ++it)
            sink(it.key(), it.value());
    }
    // Switched on even when the sink is null.
    m_forwarding = true;
}

} // namespace vexa::appstream
