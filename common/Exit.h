#pragma once

#include <optional>

namespace vexa {

// The six programs, as their exit statuses tell them apart.
enum class Program { Manager, Appstream, FileWatcher, Audio, Sensor, Gps };

// Why a program ends. A program's run() returns one to its main
// (Daemon::main); a handler that ends the process from inside names one to
// Daemon::end(). What each comes to is written once, in exitStatus().
enum class Ending {
    // The event loop returned; Exit::loopCode holds its code.
    LoopLeft,
    // The container daemon's "Stopped" named the user's own container.
    ContainerStopped,
    // D-Bus "stop".
    StopRequested,
    // The session manager's commit, with interaction allowed.
    SessionCommitted,
    // The container's folder is missing at start.
    NoContainerFolder,
    // No login shell, or no X display to show Android windows on.
    UnusableSession,
    NoSessionBus,
    // No user name for the process's uid.
    UnknownUser,
    // Another instance holds the single-instance lock (or, for the manager,
    // owns its bus name).
    AnotherInstance,
    // The lock's folder or file could not be made or opened.
    NoLock,
    // The session bus refused the program's name or object.
    BusRefused,
    // The container's event socket could not be published.
    NoEventSocket,
    // SIGTERM, SIGINT or SIGHUP ended a process that has no event loop to
    // leave (the display bridge's supervisor).
    Signalled,
    // The display bridge's supervisor: its worker exited with 0 or was
    // killed by SIGKILL.
    WorkerEnded,
    // The display bridge's supervisor: its worker was killed by SIGINT or
    // SIGTERM.
    WorkerInterrupted,
};

// What a program's run() comes to.
struct Exit
{
    // Implicit: run() returns an Ending as it is.
    Exit(Ending why) : ending(why) {}
    static Exit loopLeft(int code)
    {
        Exit exit(Ending::LoopLeft);
        exit.loopCode = code;
        return exit;
    }

    Ending ending;
    int loopCode = 0;
};

// The exit status `program` leaves with for `exit`; none when the program
// never ends that way.
std::optional<int> exitStatus(Program program, const Exit &exit);

// Whether `program` leaves through Daemon::endProcess once run() returned,
// rather than by returning from main: its worker threads may still block
// (in accept, in ALSA, in a container's socket), and no static destructor
// may run under them.
bool leavesThroughEndProcess(Program program);

} // namespace vexa
