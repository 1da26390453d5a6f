#pragma once

#include <QDBusConnection>
#include <QString>

#include <functional>
#include <optional>
#include <string>

class QDBusError;
class QObject;

namespace vexa {

// What the six programs do alike around their own start-up: how a program
// takes its place on the session bus, what it does when the bus refuses it,
// and how it leaves. The log (SysLog), the single-instance lock
// (InstanceLock), the container's name (UserIdentity) and its end
// (ContainerStopWatcher) are the shape's other parts. Each program's main
// keeps its own steps in the order they are given for it, and hands in here
// only what is its own: its name, object path and options, and its refusal
// policy.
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

    // What a program does when the bus refuses its name or its object.
    struct BusRefusal
    {
        // Leave with this code; without one the program serves on without
        // its name.
        std::optional<int> leaveWith;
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
    // line (each empty when there is none), and whether the program leaves.
    struct RefusalSteps
    {
        QString debugText;
        std::string errorText;
        std::optional<int> leaveWith;
    };
    static RefusalSteps refusalSteps(const BusRefusal &policy, Registration outcome, const QDBusError &lastError);

    // Registers face.service on the session bus, then, once that is ours,
    // face.path for `object`. A refusal is told and acted on as `policy`
    // says; a program that leaves does so here, through endProcess(). True
    // when both are registered.
    static bool publish(QObject *object, const BusFace &face, const BusRefusal &policy);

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
