#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace vexa {

// Thins out the lines a peer can make us write: a line about a peer's bad
// input (garbage, a refused connection) is written at most once a second per
// cause, and the next line written for that cause says how many were left
// out in between, so a flood costs one line a second and is still counted.
// A cause is a fixed text of the code (one per kind of line), never anything
// a peer sends, so the causes stay few. Safe from any thread.
class LogThrottle
{
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    static constexpr std::chrono::seconds kInterval{1};

    // The real clock unless another is given.
    explicit LogThrottle(Now now = {});

    // Whether a line for `cause` may be written now. When it may,
    // `*leftOut` is the number of lines of that cause left out since the
    // last one written; when it may not, this one is counted as left out.
    bool admit(const std::string &cause, unsigned *leftOut);

    // Logs the line, printf-style, when admit() lets it through; a line
    // written after others were left out ends in
    // " (<n> similar lines left out)".
    void log(int priority, const std::string &cause, const char *format, ...)
        __attribute__((format(printf, 4, 5)));

    // Writes a line that admit() let through, as log() writes it: ending in
    // " (<n> similar lines left out)" when `leftOut` is not 0.
    static void write(int priority, unsigned leftOut, const char *format, ...) __attribute__((format(printf, 3, 4)));

private:
    struct Cause
    {
        Clock::time_point lastWritten;
        unsigned leftOut = 0;
    };

    Now m_now;
    std::mutex m_mutex;
    std::map<std::string, Cause> m_causes;
};

} // namespace vexa
