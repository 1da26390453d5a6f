#pragma once

#include <functional>
#include <string>
#include <syslog.h>

namespace vexa {

// Where every program writes its log lines: syslog under the program's
// ident, unless a sink has been handed in. The syslog socket is a fixed path
// that a test cannot point elsewhere, and a fuzz run must not flood the log,
// so both hand in a sink of their own; the programs never do.
//
// Lines are formatted here, printf-style with checked formats, and handed to
// syslog whole ("%s"), so a text is never read as a format twice.
class SysLog
{
public:
    // Receives one formatted line with its syslog priority.
    using Sink = std::function<void(int priority, const std::string &line)>;

    SysLog() = delete;

    // Opens syslog for the program under its ident (e.g.
    // "VEXA_olvex-vexa-manager", which must stay valid while the program
    // logs: syslog keeps the pointer), with the options LOG_PID, LOG_NDELAY
    // and LOG_NOWAIT and the facility LOG_USER.
    static void open(const char *ident);
    // Closes syslog, as a program does on its way out.
    static void close();

    // printf-style, like syslog(3). Safe from any thread.
    static void log(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

    // The same text both to the log and, as it is and flushed, to standard
    // output (print) or standard error (printError): a line a program shows
    // on its terminal and logs too. The flush matters under a supervisor,
    // where the stream is a pipe and the process may fork or wait next.
    static void print(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
    static void printError(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

    // Sends every later line to sink (an empty one restores syslog) and
    // returns the sink it replaces, once no thread is still inside it. Sinks
    // are called one at a time under a lock, so a sink must not log or set
    // a sink itself.
    static Sink setSink(Sink sink);
};

} // namespace vexa
