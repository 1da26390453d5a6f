#pragma once

#include "LogThrottle.h"

#include <QMap>
#include <QString>

#include <functional>

namespace vexa::appstream {

// The hub's table of container properties that arrive on vexa_set_prop: the
// latest value of each key. Until forwarding is switched on, values are only
// kept; forwardAll hands on the whole table in key order and switches it on,
// after which each value is handed on as it comes.
class PropertyTable
{
public:
    using Sink = std::function<void(const QString &key, const QString &value)>;

    // Keys the table holds. The container sets a few dozen properties this
    // way; a key past the bound is dropped (and said so in the log), so
    // that a peer cannot grow the table without end.
    static constexpr int kMaxKeys = 4096;

    // Stores value under key (insert or replace); hands it to sink when
    // forwarding is on. False when a new key was dropped.
    bool set(const QString &key, const QString &value, const Sink &sink);
    // Hands every pair to sink in key order, then switches forwarding on.
    void forwardAll(const Sink &sink);

private:
    QMap<QString, QString> m_values;
    vexa::LogThrottle m_dropped;
    bool m_forwarding = false;
};

} // namespace vexa::appstream
