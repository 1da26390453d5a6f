#include "DetachedProcess.h"

#include <QByteArray>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char **environ;

namespace vexa::manager {

namespace {

// What the two short-lived clones share with the caller (they run in its
// memory until the program is executed).
struct Start
{
    const char *path;
    char *const *argv;
    char *stack;           // the grandchild's stack, inside the caller's memory
    size_t stackSize;
    volatile int error;    // errno of a failed exec, 0 when it was executed
    bool wantPidfd;        // whether the program's process descriptor is asked for
    int pidfd;             // set by the kernel at the grandchild's clone
};

constexpr size_t kStackSize = 64 * 1024;

// The program's own process: all signals were blocked by the caller, the
// handlers are back at their defaults; unblock them and become the program.
int grandchild(void *data)
{
    auto *start = static_cast<Start *>(data);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(start->path, start->argv, environ);
    start->error = errno ? errno : ENOEXEC;
    ::_exit(127);
}

// The intermediate: a session of its own, the caller's handlers dropped (it
// runs in the caller's memory), then the program started from it, so that
// the program is not the caller's child. It ends as soon as the program has
// been executed. Asked for one, it shares the caller's descriptor table, so
// that the program's process descriptor the kernel hands it at the clone is
// the caller's.
int child(void *data)
{
    auto *start = static_cast<Start *>(data);
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action;
        if (::sigaction(signal, nullptr, &action) != 0)
            continue;
        if (signal == SIGPIPE || (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN)) {
            action = {};
            action.sa_handler = SIG_DFL;
            ::sigaction(signal, &action, nullptr);
        }
    }
    ::setsid();
    const int pidfdFlag = start->wantPidfd ? CLONE_PIDFD : 0;
    const pid_t pid = ::clone(grandchild, start->stack + start->stackSize, CLONE_VM | CLONE_VFORK | SIGCHLD | pidfdFlag,
                              start, &start->pidfd);
    if (pid < 0)
        start->error = errno;
    ::_exit(0);
}

} // namespace

bool startDetachedProcess(const QString &program, const QStringList &arguments, vexa::UniqueFd *pidfd)
{
    if (program.isEmpty())
        return false;
    // As a detached start does it: a name without a slash is looked up in
    // PATH and the path found is the child's argv[0].
    QString path = program;
    if (!program.contains(QLatin1Char('/'))) {
        const QString found = QStandardPaths::findExecutable(program);
        if (!found.isEmpty())
            path = found;
    }
    std::vector<QByteArray> encoded;
    encoded.reserve(static_cast<size_t>(arguments.size()) + 1);
    encoded.push_back(QFile::encodeName(path));
    for (const QString &argument : arguments)
        encoded.push_back(argument.toLocal8Bit());
    std::vector<char *> argv;
    argv.reserve(encoded.size() + 1);
    for (QByteArray &argument : encoded)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    // Two stacks, one for each clone.
    void *stacks = ::mmap(nullptr, 2 * kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                          -1, 0);
    if (stacks == MAP_FAILED)
        return false;
    Start start{argv[0], argv.data(), static_cast<char *>(stacks) + kStackSize, kStackSize, 0, pidfd != nullptr, -1};

    // No handler of ours may run in the clones while they share our memory.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    // Each clone shares our memory and holds us until it has executed its
    // program or ended: nothing is copied, where a fork copied all of a
    // large multi-threaded process twice.
    const int filesFlag = pidfd ? CLONE_FILES : 0;
    const pid_t pid = ::clone(child, static_cast<char *>(stacks) + kStackSize,
                              CLONE_VM | CLONE_VFORK | SIGCHLD | filesFlag, &start);
    const int cloneError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::munmap(stacks, 2 * kStackSize);
    if (pid < 0) {
        errno = cloneError;
        return false;
    }
    // The intermediate has already ended.
    while (::waitpid(pid, nullptr, __WALL) < 0 && errno == EINTR) {
    }
    // The kernel made it close-on-exec.
    vexa::UniqueFd process(start.pidfd);
    if (start.error != 0)
        return false;
    if (pidfd)
        *pidfd = std::move(process);
    return true;
}

} // namespace vexa::manager
