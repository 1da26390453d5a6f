#pragma once

#include <functional>
#include <string>

namespace vexa {

// Where the event channel writes its log lines: syslog, unless a sink has
// been handed in. The syslog socket is a fixed path that a test cannot point
// elsewhere, and a fuzz run must not flood the log, so both hand in a sink
// of their own; the programs never do.
class Logger
{
public:
    // Receives one formatted line with its syslog priority.
    using Sink = std::function<void(int priority, const std::string &line)>;

    Logger() = delete;

    // printf-style, like syslog(3). Safe from any thread.
    static void log(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

    // Sends every later line to sink (an empty one restores syslog) and
    // returns the sink it replaces.
    static Sink setSink(Sink sink);
};

} // namespace vexa
