#include "InputmethodSender.h"

#include "UserIdentity.h"

#include <QByteArray>
#include <QMetaObject>

#include <utility>

namespace vexa::manager {

InputmethodSender::InputmethodSender()
    : InputmethodSender(vexa::UserIdentity::containerSocketsPath())
{
}

InputmethodSender::InputmethodSender(const QString &socketFolder)
    : m_channel(socketFolder)
    , m_worker(new QObject)
{
    m_worker->moveToThread(&m_thread);
    connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread.setObjectName(QStringLiteral("inputmethod"));
    m_thread.start();
}

InputmethodSender::~InputmethodSender()
{
    stop();
}

void InputmethodSender::stop()
{
    if (!m_thread.isRunning())
        return;
    // A connect under way gives up after its current attempt and no new one
    // starts; a send gives up within the channel's I/O time-out. The texts
    // behind it are then handled at once, each with its outcome: the quit
    // comes after them.
    m_channel.cancel();
    QMetaObject::invokeMethod(
        m_worker, [this]() { m_thread.quit(); }, Qt::QueuedConnection);
    m_thread.wait();
}

void InputmethodSender::send(const QString &text, std::function<void(const QString &)> done)
{
    QMetaObject::invokeMethod(
        m_worker,
        [this, text, done = std::move(done)]() {
            const QString outcome = deliver(text);
            QMetaObject::invokeMethod(
                this, [done, outcome]() { done(outcome); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

QString InputmethodSender::deliver(const QString &text)
{
    if (!m_used) {
        m_used = true;
        if (!m_channel.initSocket())
            return QStringLiteral("socket initialize fail");
    }
    if (m_channel.connected() || m_channel.initSocket()) {
        // toUtf8() keeps a zero byte after its data: it goes out as the end
        // of the text.
        const QByteArray bytes = text.toUtf8();
        return QString::number(m_channel.write_fully(bytes.constData(), static_cast<unsigned long>(bytes.size()) + 1));
    }
    return QStringLiteral("socket reinitialize fail");
}

} // namespace vexa::manager
