#include "ThreadPool.h"

#include <QThread>

namespace vexa::bridge {

ThreadPool *ThreadPool::instance()
{
    static ThreadPool pool;
    return &pool;
}

QThread *ThreadPool::createThread()
{
    auto *thread = new QThread;
    m_threads.append(thread);
    return thread;
}

void ThreadPool::setExitWait(unsigned long milliseconds)
{
    m_exitWait = milliseconds;
}

ThreadPool::~ThreadPool()
{
    for (QThread *thread : qAsConst(m_threads)) {
        thread->quit();
        if (m_exitWait > 0)
            thread->wait(m_exitWait);
    }
    // The threads are deliberately not deleted: a worker blocked in accept or
    // in ALSA never returns to its event loop, and Qt aborts the process when
    // a running QThread is destroyed. Finished ones die with the process.
}

} // namespace vexa::bridge
