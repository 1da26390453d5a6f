#pragma once

#include <QList>
#include <QObject>

class QThread;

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
