/*
 * Keeps one process-wide Logger behind a mutex and makes the default boost.log logger on first
 * use. It routes each severity helper to the virtual log. It also maps configuration names to
 * severities, prints a severity as a two-letter tag, and prints a location as file:line@function.
 */
#include "vexa/logger.h"

#include <mutex>

namespace vexa::appstream {

std::shared_ptr<Logger> make_boost_log_logger();

namespace {

// Function-local statics are built on their first call, so the mutex and the slot exist even when
// logging starts during the static initialization of other files.
std::mutex& instance_mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<Logger>& instance_slot()
{
    static std::shared_ptr<Logger> logger;
    return logger;
}

} // namespace

std::shared_ptr<Logger> Logger::instance()
{
    std::lock_guard<std::mutex> lock(instance_mutex());
    auto& logger = instance_slot();
    // A logger set before the first call is kept; otherwise the default is made once, under the
    // lock, so two threads cannot both make one.
    if (!logger)
        logger = make_boost_log_logger();
    // Returns a shared copy, so the caller's logger stays alive even if set_instance replaces it
    // meanwhile.
    return logger;
}

void Logger::set_instance(std::shared_ptr<Logger> logger)
{
    std::shared_ptr<Logger> previous;
    {
        std::lock_guard<std::mutex> lock(instance_mutex());
        // Passing null empties the slot, and the next instance() call makes the default again.
        previous = std::exchange(instance_slot(), std::move(logger));
    }
    // The previous logger goes outside the lock: its destructor may log.
}

void Logger::trace(const std::string& message, const std::optional<Location>& location)
{
    log(Severity::trace, message, location);
}

void Logger::debug(const std::string& message, const std::optional<Location>& location)
{
    log(Severity::debug, message, location);
}

void Logger::info(const std::string& message, const std::optional<Location>& location)
{
    log(Severity::info, message, location);
}

void Logger::warning(const std::string& message, const std::optional<Location>& location)
{
    log(Severity::warning, message, location);
}

void Logger::error(const std::string& message, const std::optional<Location>& location)
{
    log(Severity::error, message, location);
}

void Logger::fatal(const std::string& message, const std::optional<Location>& location)
{
    log(Severity::fatal, message, location);
}

bool Logger::set_severity(const std::string& name)
{
    static const std::pair<const char*, Severity> names[] = {
        {"trace", Severity::trace},     {"debug", Severity::debug}, {"info", Severity::info},
        {"warning", Severity::warning}, {"error", Severity::error}, {"fatal", Severity::fatal},
    };
    // Exact, case-sensitive match: "Info" or "warn" is refused and returns false.
    for (const auto& [text, severity] : names) {
        if (name == text) {
            // Goes to the virtual enum overload, so the subclass applies the threshold.
            set_severity(severity);
            return true;
        }
    }
    return false;
}

std::ostream& operator<<(std::ostream& out, Logger::Severity severity)
{
    // Indexed by the enum's values 0..5; any other value prints as its number, e.g. 7 prints 7.
    static const char* const letters[] = {"TT", "DD", "II", "WW", "EE", "FF"};
    const int value = static_cast<int>(severity);
    if (value >= 0 && value < 6)
        return out << letters[value];
    return out << value;
}

std::ostream& operator<<(std::ostream& out, const Logger::Location& location)
{
    const auto slash = location.file.find_last_of('/');
    // Only the base name is printed: /src/vexa/logger.cpp becomes logger.cpp.
    const std::string base = slash == std::string::npos ? location.file : location.file.substr(slash + 1);
    return out << boost::format("%s:%d@%s") % base % location.line % location.function;
}

} // namespace vexa::appstream
