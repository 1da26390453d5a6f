#include "AppstreamAdaptor.h"
#include "AppstreamStartup.h"
#include "Application.h"
#include "Daemon.h"
#include "InstanceLock.h"
#include "InteractCommunicator.h"
#include "Supervisor.h"
#include "SysLog.h"
#include "UserIdentity.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

using namespace vexa::appstream;

namespace {

const char kProgram[] = "olvex-vexa-appstream";

// The worker: the hub's whole set-up, then the bus name, then the loop.
vexa::Exit runDaemon(bool reforked)
{
    // Never destroyed: the process leaves through Daemon::endProcess while
    // socket threads may still use Qt objects.
    auto *app = new Application;
    TermSignal::leaveLoopOnSignal(app, 0);

    InteractCommunicator *hub = InteractCommunicator::getInstance(reforked);
    if (!hub->hasUser())
        return vexa::Ending::UnknownUser;
    new AppstreamAdaptor(hub);
    // A refusal ends the worker, and so the supervisor too.
    if (!vexa::Daemon::publish(hub,
                               {QStringLiteral("cn.olvexos.Vexa.Appstream"), QStringLiteral("/cn/olvexos/Vexa/Appstream")},
                               {true, "Failed to register dbus service: %s"}))
        return vexa::Ending::BusRefused;
    vexa::SysLog::log(LOG_DEBUG, "main: olvex-vexa-appstream is running.");
    return vexa::Exit::loopLeft(QCoreApplication::exec());
}

vexa::Exit run(int &, char **)
{
    vexa::SysLog::open("VEXA_olvex-vexa-appstream");
    loadEnvFile();
    vexa::SysLog::log(LOG_DEBUG, "main: olvex-vexa-appstream is starting.");

    const QByteArray user = vexa::UserIdentity::getUserName().toUtf8();
    if (user.isEmpty()) {
        fputs(kUnknownUserLine, stderr);
        vexa::SysLog::log(LOG_ERR, "main: User name doesn't match uid, exit now.");
        return vexa::Ending::UnknownUser;
    }
    // The lock folder without HOME carries the container's name, its user
    // name cut to 127 bytes.
    QByteArray container =
        vexa::UserIdentity::containerName(vexa::UserIdentity::getUid(), QString::fromUtf8(user)).toUtf8();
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
        fprintf(stderr, "Failed to open file: %s\n", paths.lockFile.constData());
    if (locked != vexa::InstanceLock::Outcome::Taken) {
        fputs(kLockFailedLine, stderr);
        fprintf(stderr, "File %s has been locked for another %s, exit now\n", paths.lockFile.constData(), kProgram);
        vexa::SysLog::log(LOG_ERR, "main: File %s has been locked for another process, exit now.",
                          paths.lockFile.constData());
        return locked == vexa::InstanceLock::Outcome::Held ? vexa::Ending::AnotherInstance : vexa::Ending::NoLock;
    }

    TermSignal::install();

    bool reforked = false;
    struct stat flag;
    const bool noFork = lstat(paths.noForkFlag.constData(), &flag) == 0 && isTrustedFlagFile(flag, geteuid());
    if (!noFork) {
        const Supervision supervision = superviseWorkers(lock);
        if (!supervision.inWorker)
            return supervision.ending;
        reforked = supervision.reforked;
    }
    // The lock is released as run() returns; the hub's detached threads
    // still run, so main leaves through Daemon::endProcess.
    return runDaemon(reforked);
}

} // namespace

VEXA_DEFINE_MAIN(vexa::Program::Appstream, run)
