#pragma once

#include "InstanceLock.h"

#include <QObject>

#include <chrono>

// The display bridge's supervising parent: it forks the worker, judges how
// each one ended, and after an abnormal end forks a new one, waiting first.
// The parent itself runs no Qt code.
namespace vexa::appstream {

// What the supervisor does after its worker ended with `status` (waitpid).
struct ChildVerdict
{
    bool forkAgain = false;
    int exitCode = 0;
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

// SIGTERM in the bridge's processes. In a worker the handler only writes a
// byte on a pipe of the process's own (QCoreApplication::exit is not safe
// inside a signal handler); its event loop reads it there. In the
// supervising parent the signal goes on to the worker, so both end in order
// and the parent keeps the worker's exit code.
class TermSignal
{
public:
    TermSignal() = delete;

    // Installs the handler (empty mask, no flags) and opens the pipe.
    static void install();
    // A forked child's pipe of its own, so that a SIGTERM to the parent is
    // not read by the child or the other way round.
    static void reopen();
    // Whether a SIGTERM came already; takes it off the pipe.
    static bool arrived();
    // In a process with an event loop: a SIGTERM leaves the loop with `code`.
    static void leaveLoopOnSignal(QObject *context, int code);
};

// Runs the supervisor. Returns only in a worker, with whether it is a later
// fork; the supervisor itself leaves with the code its workers' ends give
// (the lock released), or with 0 when SIGTERM ends it while no worker runs.
bool superviseWorkers(InstanceLock &lock);

} // namespace vexa::appstream
