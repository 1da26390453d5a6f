#pragma once

#include "Exit.h"

#include <QDBusConnection>
#include <QString>

#include <functional>
#include <string>

class QDBusError;
class QObject;

namespace vexa {

// What the six programs do alike around their own start-up: how a program
// takes its place on the session bus and says that the bus refused it, and
// its one way out. The log (SysLog), the single-instance lock
// (InstanceLock), the container's name (UserIdentity) and its end
// (ContainerStopWatcher) are the shape's other parts. Each program's run()
// keeps its own steps in the order they are given for it and returns why it
// ends (an Ending); its main is VEXA_DEFINE_MAIN, and the exit status comes
// from exitStatus() alone.
class Daemon
{
public:
    Daemon() = delete;

    // Where a program shows itself on the session bus.
    struct BusFace
    {
        QString service;
        QString path;
        QDBusConnection::RegisterOptions options = QDBusConnection::ExportAdaptors;
    };

    // What a program says when the bus refuses its name or its object;
    // whether it then ends (Ending::BusRefused) is its run()'s to decide.
    struct BusRefusal
    {
        // "Failed to register dbus service: " and the bus's message on Qt's
        // debug output.
        bool debugOutput = false;
        // A LOG_ERR line: a printf format whose one %s is the reason (the
        // bus's message, or what was refused where the bus gives none, as it
        // does for a name owned by another connection). Null for no line.
        const char *errorLine = nullptr;
    };

    enum class Registration { Registered, NameRefused, ObjectRefused };

    // What an outcome comes to: the text for the debug output and the log
    // line (each empty when there is none).
    struct RefusalSteps
    {
        QString debugText;
        std::string errorText;
    };
    static RefusalSteps refusalSteps(const BusRefusal &policy, Registration outcome, const QDBusError &lastError);

    // Registers face.service on the session bus, then, once that is ours,
    // face.path for `object`. A refusal is told as `policy` says. True when
    // both are registered.
    static bool publish(QObject *object, const BusFace &face, const BusRefusal &policy);

    // A program's main: runs `run` and leaves with the exit status
    // exitStatus() gives `program` for its result, through endProcess() where
    // leavesThroughEndProcess() says so, else by returning it.
    static int main(Program program, int &argc, char **argv, Exit (*run)(int &, char **));

    // The way out from inside a running program (a handler that ends it, as
    // its container stops): endProcess() with the exit status of `ending`
    // for the program main() runs.
    [[noreturn]] static void end(Ending ending);

    // The way out while other threads may still block (in accept, in ALSA,
    // in a container's socket): the hooks run, standard output and standard
    // error are flushed unless another thread holds them (one blocked
    // writing to a full pipe would hold them for good), the log is closed,
    // and the process leaves with `status` without running a static
    // destructor under those threads.
    [[noreturn]] static void endProcess(int status);
    // Adds a step that must run before the process leaves through
    // endProcess() (e.g. releasing shared memory others wait on). Hooks run
    // in the order they were added; at most eight.
    static void atEndProcess(void (*hook)());

    // Returns once the bus daemon has handled everything this process sent
    // on `bus` so far: messages go out and are handled in order on one
    // connection, so a round trip made after them (bounded by 2 s) follows
    // them. A reply to a "stop" that ends the process has left this way
    // before it leaves, and a signal match is in place before the program
    // shows itself.
    static void syncBus(QDBusConnection bus);

    // For a D-Bus slot that ends what serves it ("stop"): runs `then` on
    // `context`'s thread once the slot has returned and its reply has left
    // on the session bus, so the caller is answered rather than left to
    // time out.
    static void afterReply(QObject *context, std::function<void()> then);
};

} // namespace vexa

// A program's main, over its `Exit run(int &argc, char **argv)` (Qt's
// application objects keep a reference to argc).
#define VEXA_DEFINE_MAIN(program, run)                                                                                 \
    int main(int argc, char **argv)                                                                                    \
    {                                                                                                                  \
        return vexa::Daemon::main(program, argc, argv, run);                                                           \
    }
