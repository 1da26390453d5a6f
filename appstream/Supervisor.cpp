#include "Supervisor.h"

#include "AppstreamLogTexts.h"
#include "SysLog.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vexa::appstream {

namespace {

int s_termPipe[2] = {-1, -1};
volatile sig_atomic_t s_workerPid = 0;

void onTerminate(int)
{
    const int saved = errno;
    if (s_workerPid > 0) {
        kill(static_cast<pid_t>(s_workerPid), SIGTERM);
    } else if (s_termPipe[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = write(s_termPipe[1], &byte, 1);
    }
    errno = saved;
}

// Both streams go to pipes under a supervisor: without a flush a line can
// sit in the buffer while the process waits or forks.
void printOut(const char *text)
{
    fputs(text, stdout);
    fflush(stdout);
}

// Waits before the next fork; a SIGTERM meanwhile ends the wait (its byte
// stays on the pipe for the loop to see).
void waitBeforeFork(std::chrono::milliseconds wait)
{
    vexa::SysLog::log(LOG_DEBUG, "olvex-vexa-appstream: next worker in %lld ms", static_cast<long long>(wait.count()));
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return;
        pollfd entry{s_termPipe[0], POLLIN, 0};
        const int ready = poll(&entry, s_termPipe[0] >= 0 ? 1 : 0, static_cast<int>(left));
        if (ready > 0)
            return;
    }
}

} // namespace

void TermSignal::install()
{
    reopen();
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGTERM, &action, nullptr);
}

void TermSignal::reopen()
{
    if (s_termPipe[0] >= 0) {
        close(s_termPipe[0]);
        close(s_termPipe[1]);
    }
    if (pipe2(s_termPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        s_termPipe[0] = s_termPipe[1] = -1;
        vexa::SysLog::log(LOG_ERR, "main: pipe for SIGTERM failed: %s", strerror(errno));
    }
}

bool TermSignal::arrived()
{
    char byte;
    return s_termPipe[0] >= 0 && read(s_termPipe[0], &byte, 1) == 1;
}

void TermSignal::leaveLoopOnSignal(QObject *context, int code)
{
    if (s_termPipe[0] < 0)
        return;
    auto *notifier = new QSocketNotifier(s_termPipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [code] {
        while (arrived()) {
        }
        QCoreApplication::exit(code);
    });
}

ChildVerdict judgeChildStatus(int status)
{
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        vexa::SysLog::printError(LOG_ERR, logtext::kWorkerExited, code);
        return code == 0 ? ChildVerdict{false, 0} : ChildVerdict{true, 0};
    }
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        if (sig == SIGINT || sig == SIGTERM) {
            printOut(logtext::kWorkerTerminatedShown);
            vexa::SysLog::log(LOG_DEBUG, logtext::kWorkerTerminatedLogged);
            return {false, 1};
        }
        if (sig == SIGKILL) {
            vexa::SysLog::print(LOG_DEBUG, logtext::kWorkerKilled);
            return {false, 0};
        }
        vexa::SysLog::print(LOG_DEBUG, logtext::kWorkerSignalled, sig);
        return {true, 0};
    }
    vexa::SysLog::log(LOG_DEBUG, logtext::kWorkerEndedLogged);
    printOut(logtext::kWorkerEndedShown);
    return {true, 0};
}

std::chrono::milliseconds ForkBackoff::next(std::chrono::milliseconds workerLifetime)
{
    if (workerLifetime >= kLongest || m_wait.count() == 0)
        m_wait = kFirst;
    else
        m_wait = std::min(m_wait * 2, kLongest);
    return m_wait;
}

// Forks workers until one ends for good. Returns only in a worker, with
// whether it is a later fork.
bool superviseWorkers(InstanceLock &lock)
{
    bool reforked = false;
    ForkBackoff backoff;
    for (;;) {
        // A SIGTERM that came while no worker ran is kept on the pipe: the
        // supervisor was asked to end, and forks no new worker.
        if (TermSignal::arrived()) {
            lock.release();
            exit(0);
        }
        vexa::SysLog::log(LOG_DEBUG, "olvex-vexa-appstream start fork");
        // A SIGTERM between the fork and the note of the worker's pid would
        // reach neither: it waits, blocked, until the pid is known.
        sigset_t term, previous;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, &previous);
        const pid_t pid = fork();
        if (pid < 0) {
            sigprocmask(SIG_SETMASK, &previous, nullptr);
            vexa::SysLog::printError(LOG_ERR, logtext::kForkFailed);
            usleep(100000);
            continue;
        }
        if (pid == 0) {
            s_workerPid = 0;
            TermSignal::reopen();
            sigprocmask(SIG_SETMASK, &previous, nullptr);
            vexa::SysLog::print(LOG_DEBUG, logtext::kWorkerStarted);
            return reforked;
        }
        s_workerPid = pid;
        const auto forked = std::chrono::steady_clock::now();
        sigprocmask(SIG_SETMASK, &previous, nullptr);

        vexa::SysLog::print(LOG_DEBUG, logtext::kSupervising, pid);
        prctl(PR_SET_NAME, "child_daemon", 0, 0, 0);
        vexa::SysLog::print(LOG_DEBUG, logtext::kMonitoring);
        int status = 0;
        pid_t ended;
        do {
            ended = waitpid(-1, &status, 0);
        } while (ended < 0 && errno == EINTR);
        s_workerPid = 0;
        vexa::SysLog::log(LOG_DEBUG, logtext::kWorkerEnded, status);

        const ChildVerdict verdict = judgeChildStatus(status);
        if (!verdict.forkAgain) {
            lock.release();
            exit(verdict.exitCode);
        }
        reforked = true;
        waitBeforeFork(backoff.next(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - forked)));
    }
}

} // namespace vexa::appstream
