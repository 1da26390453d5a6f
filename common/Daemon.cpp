/*
 * Runs a program's main, turns the Exit it returns into a status, and ends the process through one
 * path: registered hooks, a flush of any stdio stream not held by another thread, the log's close,
 * then _exit. It also publishes objects on the session bus, shaping the lines written when that is
 * refused, and queues work to run after a D-Bus reply has gone out. s_program, set in main,
 * chooses the exit-status table for every ending.
 */
#include "Daemon.h"

#include "SysLog.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QObject>
#include <QtDebug>

#include <array>
#include <cstdio>
#include <mutex>
#include <unistd.h>

namespace vexa {

namespace {

std::mutex s_hooksLock;
// There is room for eight hooks; atEndProcess drops any hook beyond that without a word.
std::array<void (*)(), 8> s_hooks{};
size_t s_hookCount = 0;

// Set by main() before any other thread runs.
Program s_program = Program::Manager;

int statusOf(const Exit &exit)
{
    // When exitStatus has no status for this program's ending, the fallback is 1, with a LOG_CRIT
    // line.
    if (const std::optional<int> status = exitStatus(s_program, exit))
        return *status;
    SysLog::log(LOG_CRIT, "No exit status for ending %d of program %d.", static_cast<int>(exit.ending),
                static_cast<int>(s_program));
    return 1;
}

// fflush(NULL) would wait for every stream's lock, and a thread blocked
// writing to a full pipe holds its stream's for good: a stream another
// thread holds keeps what it buffers.
void flushIfFree(FILE *stream)
{
    if (ftrylockfile(stream) != 0)
        return;
    // The stream's lock is already held here, so the unlocked flush is used.
    fflush_unlocked(stream);
    funlockfile(stream);
}

} // namespace

Daemon::RefusalSteps Daemon::refusalSteps(const BusRefusal &policy, Registration outcome, const QDBusError &lastError)
{
    RefusalSteps steps;
    if (outcome == Registration::Registered)
        return steps;
    // With no valid error the message is empty, and the reason is then chosen from which
    // registration step failed.
    const QString message = lastError.isValid() ? lastError.message() : QString();
    if (policy.debugOutput)
        steps.debugText = QStringLiteral("Failed to register dbus service: ") + message;
    if (policy.errorLine) {
        const QByteArray reason = !message.isEmpty()                          ? message.toUtf8()
                                  : outcome == Registration::NameRefused ? QByteArray("the name has another owner")
                                                                          : QByteArray("the object path is taken");
        // A null buffer makes snprintf measure the line only. A resized std::string has size+1
        // bytes including its terminator, so the second call fits exactly. A negative size, from a
        // bad format, leaves the text empty.
        const int size = std::snprintf(nullptr, 0, policy.errorLine, reason.constData());
        steps.errorText.resize(size > 0 ? static_cast<size_t>(size) : 0);
        std::snprintf(steps.errorText.data(), steps.errorText.size() + 1, policy.errorLine, reason.constData());
    }
    return steps;
}

bool Daemon::publish(QObject *object, const BusFace &face, const BusRefusal &policy)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // registerObject is tried only after the name was taken; when the object path is refused, the
    // name stays registered.
    const Registration outcome = !bus.registerService(face.service)                       ? Registration::NameRefused
                                 : !bus.registerObject(face.path, object, face.options) ? Registration::ObjectRefused
                                                                                         : Registration::Registered;
    if (outcome == Registration::Registered)
        return true;

    const RefusalSteps steps = refusalSteps(policy, outcome, bus.lastError());
    if (!steps.debugText.isEmpty())
        qDebug().noquote() << steps.debugText;
    if (!steps.errorText.empty())
        SysLog::log(LOG_ERR, "%s", steps.errorText.c_str());
    return false;
}

int Daemon::main(Program program, int &argc, char **argv, Exit (*run)(int &, char **))
{
    s_program = program;
    // For programs that leave through endProcess, main never returns; the status goes straight to
    // _exit.
    const int status = statusOf(run(argc, argv));
    if (leavesThroughEndProcess(program))
        endProcess(status);
    return status;
}

void Daemon::end(Ending ending)
{
    endProcess(statusOf(ending));
}

void Daemon::endProcess(int status)
{
    // The hooks are copied under the lock and run without it, so a hook that calls atEndProcess
    // cannot deadlock; a hook added that way is not run this time.
    std::array<void (*)(), 8> hooks;
    size_t count;
    {
        std::lock_guard<std::mutex> guard(s_hooksLock);
        hooks = s_hooks;
        count = s_hookCount;
    }
    for (size_t i = 0; i < count; ++i)
        hooks[i]();
    flushIfFree(stdout);
    flushIfFree(stderr);
    // _exit skips atexit handlers and static destructors, which is why the flush and the log's
    // close happen here by hand.
    SysLog::close();
    ::_exit(status);
}

void Daemon::atEndProcess(void (*hook)())
{
    std::lock_guard<std::mutex> guard(s_hooksLock);
    if (s_hookCount < s_hooks.size())
        s_hooks[s_hookCount++] = hook;
}

void Daemon::syncBus(QDBusConnection bus)
{
    // The bus daemon answers Ping itself, within 2000 ms at most. It handles one connection's
    // messages in order, so its answer comes after anything this connection sent before.
    bus.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                            QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping")),
             QDBus::Block, 2000);
}

void Daemon::afterReply(QObject *context, std::function<void()> then)
{
    // Queued, it runs after the slot returns, when Qt has sent the reply.
    QMetaObject::invokeMethod(
        context,
        [then = std::move(then)] {
            // `then` runs whether the Ping was answered or timed out.
            syncBus(QDBusConnection::sessionBus());
            then();
        },
        Qt::QueuedConnection);
}

} // namespace vexa
