#pragma once

#include <QList>
#include <QObject>
#include <QThread>

namespace vexa::bridge {

// The process-wide owner of the bridges' worker threads. Threads are handed
// out unstarted; the caller moves its worker there and starts it.
class ThreadPool : public QObject
{
    Q_OBJECT
public:
    static ThreadPool *instance();

    // A new QThread without parent, kept in the pool's list, not started.
    QThread *createThread();

    // Moves `worker` to a new thread of the pool, which runs its `init` once
    // it has started, and starts that thread.
    template <class Worker>
    void start(Worker *worker, void (Worker::*init)())
    {
        QThread *thread = createThread();
        worker->moveToThread(thread);
        QObject::connect(thread, &QThread::started, worker, init);
        thread->start();
    }

    // How long the pool's destruction waits for each thread after asking it
    // to quit: 0 (the audio bridge) does not wait at all.
    void setExitWait(unsigned long milliseconds);

    ~ThreadPool() override;

private:
    ThreadPool() = default;

    QList<QThread *> m_threads;
    unsigned long m_exitWait = 0;
};

} // namespace vexa::bridge
