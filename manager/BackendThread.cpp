// The backend's thread, the work handed to it and the way its results come
// back.

#include "BackendThread.h"

#include "BackendWorker.h"
#include "SysLog.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <atomic>
#include <utility>

namespace vexa::manager {

// Hands a finished call to the owner's thread while the receiver lives;
// once it is gone, what comes back is dropped instead of being posted to a
// destroyed object.
class BackendReturn
{
public:
    explicit BackendReturn(QObject *receiver)
        : m_receiver(receiver)
    {
    }

    void post(std::function<void()> done)
    {
        QMutexLocker lock(&m_mutex);
        if (m_receiver)
            QMetaObject::invokeMethod(m_receiver, std::move(done), Qt::QueuedConnection);
    }

    void close()
    {
        QMutexLocker lock(&m_mutex);
        m_receiver = nullptr;
    }

    // Set when the backend is being released: calls queued behind the one
    // running are not started any more.
    void stop() { m_stopping = true; }
    bool stopping() const { return m_stopping; }

private:
    QMutex m_mutex;
    QObject *m_receiver;
    std::atomic<bool> m_stopping{false};
};

BackendThread::BackendThread(BackendWorker *worker, QObject *owner)
    : m_worker(worker)
    , m_thread(new QThread(owner))
    , m_returns(new QObject(owner))
    , m_return(std::make_shared<BackendReturn>(m_returns))
{
    m_thread->setObjectName(QStringLiteral("backend"));
    m_worker->moveToThread(m_thread);
    QObject::connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
}

BackendThread::~BackendThread()
{
    m_return->close();
}

void BackendThread::start()
{
    m_thread->start(QThread::InheritPriority);
}

bool BackendThread::call(std::function<QVariant(BackendWorker &)> call, std::function<void(QVariant)> then)
{
    if (!m_worker)
        return false;
    BackendWorker *worker = m_worker;
    std::shared_ptr<BackendReturn> back = m_return;
    return QMetaObject::invokeMethod(
        worker,
        [worker, back, call, then]() {
            if (back->stopping())
                return;
            const QVariant result = call(*worker);
            back->post([then, result]() { then(result); });
        },
        Qt::QueuedConnection);
}

void BackendThread::stop()
{
    if (m_worker) {
        m_return->stop();
        m_worker->deleteLater();
        m_worker = nullptr;
    }
    if (m_thread) {
        m_thread->quit();
        if (m_thread->wait(kStopTimeoutMs)) {
            m_thread->deleteLater();
        } else {
            // A running thread must not be destroyed: it leaves the owner's
            // children and deletes itself should its call ever return.
            vexa::SysLog::log(LOG_ERR, "VexaManager: the backend thread did not stop within %lu ms, it is left to end by itself.",
                              kStopTimeoutMs);
            m_thread->setParent(nullptr);
            QObject::connect(m_thread, &QThread::finished, m_thread, &QObject::deleteLater);
        }
        m_thread = nullptr;
    }
    QCoreApplication::sendPostedEvents(m_returns, QEvent::MetaCall);
}

} // namespace vexa::manager
