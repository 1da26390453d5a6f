#include "Supervisor.h"

#include "ContainerStopWatcher.h"
#include "Daemon.h"
#include "RestartWaitAdaptor.h"
#include "SysLog.h"
#include "UniqueFd.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vexa::appstream {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long RestartWait may take to get on the buses before the wait goes on
// without it (a wait longer than this gives it that long instead).
constexpr milliseconds kWaitStartLimit{5000};
// How long a child told to end with SIGTERM has before it is killed.
constexpr milliseconds kDismissLimit{5000};

int s_termPipe[2] = {-1, -1};

void onTerminate(int)
{
    const int saved = errno;
    if (s_termPipe[1] >= 0) {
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

milliseconds until(Clock::time_point when)
{
    return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(when - Clock::now()));
}

// The supervising parent. The ending signals and SIGCHLD stay blocked in it
// and are taken only where it waits, so that a signal is never acted on
// between a child's end and the note that it ended: a SIGTERM, SIGINT or
// SIGHUP is forwarded as SIGTERM to a child that has not been reaped (whose
// pid therefore still names it), and ends the supervisor once no child runs.
class Supervisor
{
public:
    explicit Supervisor(InstanceLock &lock) : m_lock(lock)
    {
        m_watched = TermSignal::endingSignals();
        sigaddset(&m_watched, SIGCHLD);
        sigprocmask(SIG_BLOCK, &m_watched, &m_previous);
        // Only a wake-up: the signals themselves are taken by takeSignals().
        // Without it the waits look again every 100 ms.
        m_signals.reset(signalfd(-1, &m_watched, SFD_CLOEXEC | SFD_NONBLOCK));
        if (!m_signals.valid())
            vexa::SysLog::log(LOG_ERR, "olvex-vexa-appstream: signalfd failed: %s", strerror(errno));
    }

    Supervision run();

private:
    static Supervision end(Ending ending) { return {false, false, ending}; }

    // fork() with the signals blocked across it; in the child the mask is
    // given back after its own signal pipe is open. Returns the child's
    // pid, 0 in the child, -1 when fork failed.
    pid_t forkChild()
    {
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid == 0) {
            // The child ends with us, whatever ends us (SIGKILL included):
            // left behind, it would keep the bus name and the lock. Once we
            // are gone the child has another parent; gone before the request
            // took effect, we leave it nothing to serve for.
            prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
            if (getppid() != parent)
                vexa::Daemon::end(Ending::Signalled);
            m_signals.reset();
            m_lock.keepForParent();
            TermSignal::reopen();
            sigprocmask(SIG_SETMASK, &m_previous, nullptr);
        } else if (pid > 0) {
            m_child = pid;
        }
        return pid;
    }

    // Takes the signals that came: an ending one goes on to the running
    // child as SIGTERM.
    void takeSignals()
    {
        const timespec now{0, 0};
        siginfo_t info;
        while (sigtimedwait(&m_watched, &info, &now) > 0) {
            if (info.si_signo != SIGCHLD && !m_termRequested) {
                m_termRequested = true;
                if (m_child > 0)
                    kill(m_child, SIGTERM);
            }
        }
    }

    // Sleeps until a signal or a byte on `fd` (if any) comes, or `timeout`
    // passed; -1: no time limit.
    void sleep(milliseconds timeout, int fd = -1)
    {
        pollfd fds[2] = {{m_signals.get(), POLLIN, 0}, {fd, POLLIN, 0}};
        long limit = timeout.count() < 0 ? -1 : static_cast<long>(timeout.count());
        if (!m_signals.valid())
            limit = limit < 0 ? 100 : std::min(limit, 100L);
        poll(fds, 2, static_cast<int>(std::min(limit, static_cast<long>(std::numeric_limits<int>::max()))));
    }

    // Whether the child has ended, with its status; it is then no longer
    // the child a SIGTERM goes to.
    bool reaped(int &status)
    {
        const pid_t ended = waitpid(m_child, &status, WNOHANG);
        if (ended == 0 || (ended < 0 && errno == EINTR))
            return false;
        if (ended < 0) {
            vexa::SysLog::log(LOG_ERR, "olvex-vexa-appstream: waitpid failed: %s", strerror(errno));
            status = 1 << 8; // as a worker that exited with 1
        }
        m_child = 0;
        return true;
    }

    // Waits for the running child to end: its status.
    int awaitChild()
    {
        for (;;) {
            takeSignals();
            int status = 0;
            if (reaped(status))
                return status;
            sleep(milliseconds(-1));
        }
    }

    // Ends the running child with SIGTERM (SIGKILL when it has not ended
    // within kDismissLimit): its status.
    int dismissChild()
    {
        kill(m_child, SIGTERM);
        const auto limit = Clock::now() + kDismissLimit;
        for (;;) {
            takeSignals();
            int status = 0;
            if (reaped(status))
                return status;
            if (Clock::now() >= limit)
                kill(m_child, SIGKILL);
            sleep(std::max(until(limit), milliseconds(10)));
        }
    }

    std::optional<Ending> waitBeforeFork(milliseconds wait);

    InstanceLock &m_lock;
    sigset_t m_watched;
    sigset_t m_previous;
    UniqueFd m_signals;
    pid_t m_child = 0;
    bool m_termRequested = false;
};

// Forks workers until one ends for good. Returns in a worker, with whether
// it is a later fork, and in the supervisor once it is to end.
Supervision Supervisor::run()
{
    // A signal that came before they were blocked.
    if (TermSignal::arrived())
        return end(Ending::Signalled);
    bool reforked = false;
    ForkBackoff backoff;
    for (;;) {
        takeSignals();
        if (m_termRequested)
            return end(Ending::Signalled);
        vexa::SysLog::log(LOG_DEBUG, "olvex-vexa-appstream start fork");
        const pid_t pid = forkChild();
        if (pid < 0) {
            vexa::SysLog::printError(LOG_ERR, "fork failed.\n");
            usleep(100000);
            continue;
        }
        if (pid == 0) {
            vexa::SysLog::print(LOG_DEBUG, "appstream child process");
            return {true, reforked, Ending::WorkerEnded};
        }
        const auto forked = Clock::now();

        vexa::SysLog::print(LOG_DEBUG, "appstream parent process PID:%d\n", pid);
        prctl(PR_SET_NAME, "child_daemon", 0, 0, 0);
        vexa::SysLog::print(LOG_DEBUG, "start to monitor child process.....");
        const int status = awaitChild();
        vexa::SysLog::log(LOG_DEBUG, "child process exited, status = %d", status);

        const ChildVerdict verdict = judgeChildStatus(status);
        if (!verdict.forkAgain)
            return end(verdict.ending);
        // The signal forwarded to a worker that crashed meanwhile still ends
        // the bridge.
        if (m_termRequested)
            return end(Ending::Signalled);
        reforked = true;
        if (const std::optional<Ending> ended =
                waitBeforeFork(backoff.next(std::chrono::duration_cast<milliseconds>(Clock::now() - forked))))
            return end(*ended);
    }
}

// The wait before a new worker, with RestartWait on the buses meanwhile.
// Why the supervisor is to end instead, if it is: a signal, or "stop" or the
// container's "Stopped" answered by the wait.
std::optional<Ending> Supervisor::waitBeforeFork(milliseconds wait)
{
    vexa::SysLog::log(LOG_DEBUG, "olvex-vexa-appstream: next worker in %lld ms", static_cast<long long>(wait.count()));
    const auto start = Clock::now();
    auto deadline = start + wait;

    int ready[2] = {-1, -1};
    if (pipe2(ready, O_CLOEXEC | O_NONBLOCK) != 0)
        vexa::SysLog::log(LOG_ERR, "olvex-vexa-appstream: pipe for the wait failed: %s", strerror(errno));
    UniqueFd readyRead(ready[0]);
    UniqueFd readyWrite(ready[1]);
    const pid_t waiting = readyRead.valid() && !m_termRequested ? forkChild() : -1;
    if (waiting == 0) {
        readyRead.reset();
        RestartWait::run(readyWrite.release());
    }
    readyWrite.reset();

    if (waiting > 0) {
        // The wait counts from when RestartWait is on the buses, so that a
        // "stop" or "Stopped" has the whole of it to arrive.
        const auto upLimit = start + std::max(wait, kWaitStartLimit);
        bool up = false;
        bool ended = false;
        int status = 0;
        for (;;) {
            takeSignals();
            if (m_termRequested) {
                dismissChild();
                return Ending::Signalled;
            }
            if (reaped(status)) {
                ended = true;
                break;
            }
            char byte;
            if (!up && read(readyRead.get(), &byte, 1) == 1) {
                up = true;
                deadline = Clock::now() + wait;
            }
            const auto limit = up ? deadline : upLimit;
            if (Clock::now() >= limit)
                break;
            sleep(until(limit), up ? -1 : readyRead.get());
        }
        if (!ended)
            status = dismissChild();
        if (WIFEXITED(status) && WEXITSTATUS(status) == RestartWait::kEndRequested)
            return Ending::StopRequested;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != RestartWait::kDismissed)
            vexa::SysLog::log(LOG_ERR, "olvex-vexa-appstream: the wait on the bus ended with status %d.", status);
    }

    // What is left of the wait, with nobody on the buses.
    for (;;) {
        takeSignals();
        if (m_termRequested)
            return Ending::Signalled;
        if (Clock::now() >= deadline)
            return std::nullopt;
        sleep(until(deadline));
    }
}

} // namespace

sigset_t TermSignal::endingSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

void TermSignal::install()
{
    reopen();
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaction(signal, &action, nullptr);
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
        vexa::SysLog::printError(LOG_ERR, "child process is exit(%d)\n", code);
        return code == 0 ? ChildVerdict{false, Ending::WorkerEnded} : ChildVerdict{true};
    }
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        if (sig == SIGINT || sig == SIGTERM) {
            printOut("child process is termimate by SIGINT or SIGTERM.");
            vexa::SysLog::log(LOG_DEBUG, "hild process is termimate by SIGINT or SIGTERM.");
            return {false, Ending::WorkerInterrupted};
        }
        if (sig == SIGKILL) {
            vexa::SysLog::print(LOG_DEBUG, "child process is termimate by SIGKILL.");
            return {false, Ending::WorkerEnded};
        }
        vexa::SysLog::print(LOG_DEBUG, "child process is terminate by SIG: %d\n", sig);
        return {true};
    }
    vexa::SysLog::log(LOG_DEBUG, "child process is terminate unknow reason");
    printOut("child process is terminate unknow reason fork again");
    return {true};
}

std::chrono::milliseconds ForkBackoff::next(std::chrono::milliseconds workerLifetime)
{
    if (workerLifetime >= kLongest || m_wait.count() == 0)
        m_wait = kFirst;
    else
        m_wait = std::min(m_wait * 2, kLongest);
    return m_wait;
}

Supervision superviseWorkers(InstanceLock &lock)
{
    Supervisor supervisor(lock);
    return supervisor.run();
}

void RestartWait::run(int readyFd)
{
    UniqueFd ready(readyFd);
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    RestartWait wait;
    new RestartWaitAdaptor(&wait);
    TermSignal::leaveLoopOnSignal(&app, kDismissed);

    // The match for "Stopped" is in place once the system bus has answered a
    // call made after it: only then does the wait show itself.
    ContainerStopWatcher::connect(&wait, SLOT(onShutDown(QString)));
    vexa::Daemon::syncBus(QDBusConnection::systemBus());
    const vexa::Daemon::BusFace face{QStringLiteral("cn.olvexos.Vexa.Appstream"),
                                     QStringLiteral("/cn/olvexos/Vexa/Appstream")};
    // Without the name "stop" is not served; "Stopped" still is.
    if (vexa::Daemon::publish(
            &wait, face, {false, "olvex-vexa-appstream: waiting for the next worker without the bus name: %s"}))
        vexa::SysLog::log(LOG_DEBUG, "olvex-vexa-appstream: waiting for the next worker on the bus.");
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(ready.get(), &byte, 1);
    ready.reset();

    const int code = QCoreApplication::exec();
    // The name is given back before the supervisor forks the next worker,
    // which takes it.
    QDBusConnection::sessionBus().interface()->unregisterService(face.service);
    // Its code is its word to the supervisor, not the bridge's exit status.
    vexa::Daemon::endProcess(code);
}

void RestartWait::start()
{
}

void RestartWait::stop()
{
    vexa::SysLog::log(LOG_INFO, "olvex-vexa-appstream: stop while waiting for the next worker, exit now.");
    // The wait ends once the reply is out.
    vexa::Daemon::afterReply(this, [] { QCoreApplication::exit(kEndRequested); });
}

void RestartWait::onShutDown(QString container)
{
    if (!ContainerStopWatcher::isOwnContainer(container))
        return;
    vexa::SysLog::log(LOG_INFO, "olvex-vexa-appstream: container %s stopped while waiting for the next worker, exit now.",
                      container.toUtf8().constData());
    QCoreApplication::exit(kEndRequested);
}

} // namespace vexa::appstream
