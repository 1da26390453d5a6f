/*
 * Keeps each delayed D-Bus call's message and connection in a map under a rising id. delay has to
 * run inside the call's handler; answer, fail and failAll each send one reply per entry and then
 * drop it, so an unknown or already used id does nothing.
 */
#include "DelayedReplies.h"

#include <QDBusContext>
#include <QDBusError>

namespace vexa::manager {

quint64 DelayedReplies::delay(const QDBusContext &context)
{
    // Set while the handler still runs, so Qt sends no automatic reply of its own when the handler
    // returns.
    context.setDelayedReply(true);
    // Pre-increment makes the first id 1.
    const quint64 id = ++m_lastId;
    m_pending.emplace(id, Pending{context.message(), context.connection()});
    return id;
}

void DelayedReplies::answer(quint64 id, const QVariant &result)
{
    const auto pending = m_pending.find(id);
    if (pending == m_pending.end())
        return;
    const QDBusMessage &request = pending->second.request;
    pending->second.connection.send(result.isValid() ? request.createReply(result) : request.createReply());
    m_pending.erase(pending);
}

void DelayedReplies::fail(quint64 id, const QString &text)
{
    const auto pending = m_pending.find(id);
    if (pending == m_pending.end())
        return;
    pending->second.connection.send(pending->second.request.createErrorReply(QDBusError::Failed, text));
    m_pending.erase(pending);
}

void DelayedReplies::failAll(const QString &text)
{
    for (auto &pending : m_pending)
        pending.second.connection.send(pending.second.request.createErrorReply(QDBusError::Failed, text));
    m_pending.clear();
}

} // namespace vexa::manager
