// olvex-vexa-pref stand-in: owns cn.olvexos.Vexa.Pref on the system bus,
// journals each "quilt" and ends after answering it, or on SIGTERM/SIGINT.

#include "Journal.h"
#include "PrefAdaptor.h"
#include "PrefService.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QSocketNotifier>

#include <sys/signalfd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <syslog.h>

namespace {
const char* const kService = "cn.olvexos.Vexa.Pref";
const char* const kPath = "/cn/olvexos/Vexa/Pref";

// Leaves as the manager does: Qt's D-Bus thread may still run, and the
// static destructors (the bus connections' among them) must not run under it.
[[noreturn]] void endProcess(int code)
{
    std::fflush(nullptr);
    closelog();
    _exit(code);
}

} // namespace

static int run(QCoreApplication& app, const sigset_t& stopSignals)
{
    const QByteArray pid = QByteArray::number(getpid());

    const int sfd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0) {
        std::fprintf(stderr, "olvex-vexa-pref: signalfd: %s\n", std::strerror(errno));
        return 1;
    }
    QSocketNotifier stopNotifier(sfd, QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, [&]() {
        signalfd_siginfo info{};
        if (read(sfd, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
            return;
        appendJournalLine("exit " + pid + (info.ssi_signo == SIGTERM ? " SIGTERM" : " SIGINT"));
        app.quit();
    });

    PrefService service;
    new PrefAdaptor(&service);
    bool quilted = false;
    QObject::connect(&service, &PrefService::quitRequested, &app, [&]() {
        quilted = true;
        app.quit();
    }, Qt::QueuedConnection);

    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "olvex-vexa-pref: no system bus: %s\n",
                     qPrintable(bus.lastError().message()));
        return 1;
    }
    // The object first, so the name never points at nothing.
    if (!bus.registerObject(kPath, &service)) {
        std::fprintf(stderr, "olvex-vexa-pref: cannot register %s\n", kPath);
        return 1;
    }
    if (!bus.registerService(kService)) {
        std::fprintf(stderr, "olvex-vexa-pref: cannot own %s: %s\n", kService,
                     qPrintable(bus.lastError().message()));
        return 1;
    }
    if (!appendJournalLine("pref " + pid + " ready"))
        return 1;

    const int rc = app.exec();
    // A blocking call: messages on one connection leave in order, so the
    // quilt reply is on its way before the process goes.
    bus.unregisterService(kService);
    if (quilted)
        appendJournalLine("exit " + pid + " quilt");
    close(sfd);
    return rc;
}

int main(int argc, char** argv)
{
    // Blocked before Qt starts its D-Bus thread, which inherits the mask, so
    // the signals reach only the signalfd of run().
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

    QCoreApplication app(argc, argv);
    endProcess(run(app, stopSignals));
}
