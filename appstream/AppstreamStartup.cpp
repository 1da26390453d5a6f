#include "AppstreamStartup.h"

#include "AppstreamAdaptor.h"
#include "Application.h"
#include "AppstreamLogTexts.h"
#include "InteractCommunicator.h"
#include "SysLog.h"
#include "UniqueFd.h"
#include "UserIdentity.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDir>
#include <QList>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QtDebug>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vexa::appstream {

const char kEnvFilePath[] = "/tmp/olvex-vexa-env";

namespace {

const char kProgram[] = "olvex-vexa-appstream";

// SIGTERM is turned into a byte on this pipe: the worker's event loop reads
// it and leaves with 0; QCoreApplication::exit is not safe inside a signal
// handler. In the supervising parent the signal goes on to the worker, so
// both end in order and the parent keeps the worker's exit code.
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

void openTermPipe()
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

void installTermHandler()
{
    openTermPipe();
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGTERM, &action, nullptr);
}

// Both streams go to pipes under a supervisor: without a flush a line can
// sit in the buffer while the process waits or forks.
void printOut(const char *text)
{
    fputs(text, stdout);
    fflush(stdout);
}

void runDaemon(bool reforked)
{
    // Never destroyed: the process leaves through InteractCommunicator's
    // endProcess while socket threads may still use Qt objects.
    auto *app = new Application;
    if (s_termPipe[0] >= 0) {
        auto *notifier = new QSocketNotifier(s_termPipe[0], QSocketNotifier::Read, app);
        QObject::connect(notifier, &QSocketNotifier::activated, app, [] {
            char byte;
            while (read(s_termPipe[0], &byte, 1) > 0) {
            }
            QCoreApplication::exit(0);
        });
    }

    InteractCommunicator *hub = InteractCommunicator::getInstance(reforked);
    new AppstreamAdaptor(hub);

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerService(QStringLiteral("cn.olvexos.Vexa.Appstream"))
        || !bus.registerObject(QStringLiteral("/cn/olvexos/Vexa/Appstream"), hub,
                               QDBusConnection::ExportAdaptors)) {
        const QString reason = bus.lastError().message();
        qDebug() << logtext::kBusRefused << reason;
        vexa::SysLog::log(LOG_ERR, "%s%s", logtext::kBusRefused, reason.toUtf8().constData());
        vexa::SysLog::close();
        return;
    }
    vexa::SysLog::log(LOG_DEBUG, "main: olvex-vexa-appstream is running.");
    QCoreApplication::exec();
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

// Forks workers until one ends for good. Returns only in a worker, with
// whether it is a later fork.
bool superviseWorkers(vexa::InstanceLock &lock)
{
    bool reforked = false;
    ForkBackoff backoff;
    for (;;) {
        // A SIGTERM that came while no worker ran is kept on the pipe: the
        // supervisor was asked to end, and forks no new worker.
        char byte;
        if (s_termPipe[0] >= 0 && read(s_termPipe[0], &byte, 1) == 1) {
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
            openTermPipe();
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

} // namespace

bool isHandedOverKey(const QByteArray &key)
{
    return key == "QT_QPA_PLATFORMTHEME" || key == "MESA_LOADER_DRIVER_OVERRIDE" || key == "VEXA_ENV_DRI_DRIVER";
}

std::vector<EnvVariable> parseEnvText(const QByteArray &text)
{
    std::vector<EnvVariable> variables;
    const QList<QByteArray> lines = text.split('\n');
    for (const QByteArray &raw : lines) {
        QList<QByteArray> parts = raw.split('=');
        parts.removeAll(QByteArray());
        if (parts.size() != 2)
            continue;
        if (!isHandedOverKey(parts[0])) {
            vexa::SysLog::log(LOG_ERR, "Env '%s' is not handed over, skipped.", parts[0].left(64).constData());
            continue;
        }
        variables.emplace_back(parts[0], parts[1]);
    }
    return variables;
}

bool isTrustedEnvFile(const struct stat &status, uid_t self)
{
    return S_ISREG(status.st_mode) && (status.st_uid == self || status.st_uid == 0)
           && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void loadEnvFile(const char *path)
{
    // Only the manager's own file counts: not a link someone planted in
    // /tmp, not a file another user wrote or could still write.
    vexa::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat status;
    if (!fd.valid() || fstat(fd.get(), &status) != 0 || !isTrustedEnvFile(status, geteuid())) {
        vexa::SysLog::log(LOG_ERR, logtext::kEnvFileUnusable);
        return;
    }
    QByteArray text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<int>(n));
        // The manager writes three short lines; anything far larger is not
        // its file.
        if (text.size() > 65536)
            break;
    }
    fd.reset();
    for (const EnvVariable &variable : parseEnvText(text)) {
        if (!qputenv(variable.first.constData(), variable.second))
            vexa::SysLog::log(LOG_ERR, "Set env '%s' failed!", variable.first.constData());
    }
}

StartPaths startPaths(const char *home, const QByteArray &container)
{
    char directory[512];
    char flag[256];
    if (home) {
        snprintf(directory, sizeof directory, "%s/.vexa", home);
        snprintf(flag, sizeof flag, "%s/.config/vexa/appstream_no_fork", home);
    } else {
        snprintf(directory, sizeof directory, "/tmp/.vexa-%s", container.constData());
        snprintf(flag, sizeof flag, "/tmp/appstream_no_fork");
    }
    char file[1024];
    snprintf(file, sizeof file, "/%s/olvex-vexa-appstream.lock", directory);
    return {QByteArray(directory), QByteArray(file), QByteArray(flag)};
}

vexa::InstanceLock::Settings lockSettings(const StartPaths &paths)
{
    vexa::InstanceLock::Settings settings;
    settings.directory = paths.lockDirectory;
    settings.fileName = "olvex-vexa-appstream.lock";
    settings.mode = 0644;
    settings.folder = vexa::InstanceLock::Folder::MakeOursAndPrivate;
    settings.tries = 5;
    settings.retryWhileHeld = true;
    settings.afterFailedTry = [] { fputs(logtext::kLockFailed, stderr); };
    return settings;
}

bool isTrustedFlagFile(const struct stat &status, uid_t self)
{
    return status.st_uid == self || status.st_uid == 0;
}

std::chrono::milliseconds ForkBackoff::next(std::chrono::milliseconds workerLifetime)
{
    if (workerLifetime >= kLongest || m_wait.count() == 0)
        m_wait = kFirst;
    else
        m_wait = std::min(m_wait * 2, kLongest);
    return m_wait;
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

void ensureDirectories(const std::vector<std::string> &paths)
{
    for (const std::string &path : paths) {
        if (!boost::filesystem::is_directory(boost::filesystem::status(path)))
            boost::filesystem::create_directories(path);
    }
}

int appstreamMain()
{
    vexa::SysLog::open("VEXA_olvex-vexa-appstream");
    loadEnvFile(kEnvFilePath);
    vexa::SysLog::log(LOG_DEBUG, "main: olvex-vexa-appstream is starting.");

    const QByteArray user = vexa::UserIdentity::getUserName().toUtf8();
    if (user.isEmpty()) {
        fputs(logtext::kUnknownUserShown, stderr);
        vexa::SysLog::log(LOG_ERR, "%s", logtext::kUnknownUserAtStart);
        return 1;
    }
    // The lock folder without HOME carries the container's name, its user
    // name cut to 127 bytes.
    QByteArray container = vexa::UserIdentity::containerName(vexa::UserIdentity::getUid(), QString::fromUtf8(user)).toUtf8();
    container.chop(user.size() - std::min(user.size(), 127));

    const char *home = getenv("HOME");
    if (home) {
        const QString config =
            QStandardPaths::writableLocation(QStandardPaths::HomeLocation) + QStringLiteral("/.config");
        QDir configDir(config);
        if (!QDir(config + QStringLiteral("/vexa")).exists())
            configDir.mkdir(QStringLiteral("vexa"));
    }
    const StartPaths paths = startPaths(home, container);

    vexa::InstanceLock lock;
    const vexa::InstanceLock::Outcome locked = lock.acquire(lockSettings(paths));
    if (locked == vexa::InstanceLock::Outcome::NoFolder || locked == vexa::InstanceLock::Outcome::NotOpened)
        fprintf(stderr, logtext::kLockFileUnopenable, paths.lockFile.constData());
    if (locked != vexa::InstanceLock::Outcome::Taken) {
        fputs(logtext::kLockFailed, stderr);
        fprintf(stderr, "File %s has been locked for another %s, exit now\n", paths.lockFile.constData(),
                kProgram);
        vexa::SysLog::log(LOG_ERR, "main: File %s has been locked for another process, exit now.",
                          paths.lockFile.constData());
        exit(-1);
    }

    installTermHandler();

    bool reforked = false;
    struct stat flag;
    const bool noFork = lstat(paths.noForkFlag.constData(), &flag) == 0 && isTrustedFlagFile(flag, geteuid());
    if (!noFork)
        reforked = superviseWorkers(lock);
    runDaemon(reforked);

    lock.release();
    // The hub's detached threads still run: no static destructor may run
    // under them, so the process leaves the way the hub's exits do.
    InteractCommunicator::endProcess(0);
}

} // namespace vexa::appstream
