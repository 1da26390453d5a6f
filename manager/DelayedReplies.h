#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QVariant>

#include <map>

class QDBusContext;

namespace vexa::manager {

// The D-Bus calls whose reply is sent later, once work done elsewhere (on
// the backend thread, or by the input-method channel) has come back, so
// that the main thread goes on serving every other client meanwhile. A
// call waits under an id and is answered once; what is answered a second
// time, or after the calls were failed, is dropped.
class DelayedReplies
{
public:
    // Marks the call that context is serving as answered later; returns
    // the id to answer it by.
    quint64 delay(const QDBusContext &context);
    // Answers the call with result, or with no value for an invalid one.
    void answer(quint64 id, const QVariant &result);
    // Answers the call with the error Failed and text.
    void fail(quint64 id, const QString &text);
    // Fails every call still waiting: their callers hear at once that
    // nothing more will come, rather than at the bus's time-out.
    void failAll(const QString &text);

    int waiting() const { return static_cast<int>(m_pending.size()); }

private:
    struct Pending
    {
        QDBusMessage request;
        QDBusConnection connection;
    };

    std::map<quint64, Pending> m_pending;
    quint64 m_lastId = 0;
};

} // namespace vexa::manager
