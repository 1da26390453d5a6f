#pragma once

#include "Exit.h"
#include "InstanceLock.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <csignal>

// The display bridge's supervising parent: it forks the worker, judges how
// each one ended, and after an abnormal end forks a new one, waiting first.
// The parent itself runs no Qt code; while it waits, a child of its own
// stands on the buses in the worker's place.
namespace vexa::appstream {

// What the supervisor does after its worker ended with `status` (waitpid):
// fork again, or end as `ending` says.
struct ChildVerdict
{
    bool forkAgain = false;
    Ending ending = Ending::WorkerEnded;
};
ChildVerdict judgeChildStatus(int status);

// How long the supervisor waits before it forks again after an abnormal end:
// 1 s, doubling with each end that follows, up to 60 s; a worker that lived
// 60 s or more starts the count again at 1 s. A worker that crashes at once
// would otherwise be forked (and the container stopped and prepared) without
// pause, for ever.
class ForkBackoff
{
public:
    static constexpr std::chrono::milliseconds kFirst{1000};
    static constexpr std::chrono::milliseconds kLongest{60000};

    // The wait before the next fork, given how long the worker that just
    // ended ran.
    std::chrono::milliseconds next(std::chrono::milliseconds workerLifetime);

private:
    std::chrono::milliseconds m_wait{0};
};

// SIGTERM in the bridge's processes, and SIGINT and SIGHUP alike (a terminal
// that closes, a Ctrl-C): each ends the bridge as SIGTERM does, so that no
// worker is left holding the bus name and the lock. The handler only writes
// a byte on a pipe of the process's own (QCoreApplication::exit is not safe
// inside a signal handler); an event loop reads it there. The supervising
// parent keeps the signals blocked and takes them where it waits.
class TermSignal
{
public:
    TermSignal() = delete;

    // The signals that end the bridge: SIGTERM, SIGINT, SIGHUP.
    static sigset_t endingSignals();
    // Installs the handler for each (empty mask, no flags) and opens the
    // pipe.
    static void install();
    // A forked child's pipe of its own, so that a signal to the parent is
    // not read by the child or the other way round.
    static void reopen();
    // Whether one of the signals came already; takes it off the pipe.
    static bool arrived();
    // In a process with an event loop: one of the signals leaves the loop
    // with `code`.
    static void leaveLoopOnSignal(QObject *context, int code);
};

// What superviseWorkers() comes to in the process it returns in.
struct Supervision
{
    // Whether this process is a worker.
    bool inWorker = false;
    // In a worker: whether it is a later fork.
    bool reforked = false;
    // In the supervisor: why it ends.
    Ending ending = Ending::WorkerEnded;
};

// Runs the supervisor. In a worker it returns with whether the worker is a
// later fork; in the supervisor, once it is to end: as its workers' ends
// say, or because a signal, D-Bus "stop" or the container's "Stopped" ended
// it while no worker ran. A child it forks (a worker, or the wait on the
// buses) never outlives it: the kernel sends the child SIGTERM when the
// supervisor dies, however it dies, so that the lock and the name are free
// for the next start.
Supervision superviseWorkers(InstanceLock &lock);

// What stands on the buses while the supervisor waits to fork a worker again,
// in a child process of its own: it answers "start" and "stop" on the
// bridge's name and follows the container's "Stopped", so that neither is
// missed and no later worker stops and prepares a container that was meant
// to stay stopped.
class RestartWait : public QObject
{
    Q_OBJECT
public:
    // Its exit codes: dismissed by the supervisor (a worker follows), or
    // the bridge is to end.
    static constexpr int kDismissed = 0;
    static constexpr int kEndRequested = 2;

    // Runs the wait in this (forked) process until it is dismissed (SIGTERM)
    // or asked to end; writes a byte on readyFd once it is on the buses.
    [[noreturn]] static void run(int readyFd);

public slots:
    void start();
    void stop();
    void onShutDown(QString container);
};

} // namespace vexa::appstream
