#pragma once

#include <QVariant>

#include <functional>
#include <memory>

class QObject;
class QThread;

namespace vexa::manager {

class BackendWorker;
class BackendReturn;

// The thread of the container command backend. BackendWorker lives on it
// and takes its requests queued, one at a time in the order sent; call()
// runs a piece of work there and brings its result back to the owner's
// thread, so that a client-library call that waits on a hanging container
// holds up no D-Bus client.
class BackendThread
{
public:
    // How long stop() waits for a call under way: longer than the client
    // library takes to give up on a silent container, short enough that a
    // library that never returns cannot hold the manager's end for ever.
    static constexpr unsigned long kStopTimeoutMs = 10000;

    // Takes the worker onto a thread that is a child of owner; start() runs
    // it once its connections are made.
    BackendThread(BackendWorker *worker, QObject *owner);
    // Results that come back later are dropped: a call can outlast the
    // owner when stop()'s wait ran out.
    ~BackendThread();

    BackendThread(const BackendThread &) = delete;
    BackendThread &operator=(const BackendThread &) = delete;

    void start();
    // Null once stopped.
    BackendWorker *worker() const { return m_worker; }

    // Runs call on the backend thread after the requests queued before it,
    // then then(result) on the owner's thread. False once stopped; then is
    // never called then.
    bool call(std::function<QVariant(BackendWorker &)> call, std::function<void(QVariant)> then);

    // Ends the thread: calls queued behind the one under way are not
    // started, that one is waited for (at most kStopTimeoutMs), and each
    // call that finished has its then run here before this returns.
    void stop();

private:
    BackendWorker *m_worker;
    QThread *m_thread;
    // Finished calls come back to an object of their own, so that stop()
    // can take them in without running any other reaction of the owner.
    QObject *m_returns;
    std::shared_ptr<BackendReturn> m_return;
};

} // namespace vexa::manager
