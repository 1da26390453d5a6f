/*
 * Declares the abstract logger. Concrete loggers supply init, the threshold accessors and log, and
 * the severity helpers and format-string overloads all end in log. One shared instance is reached
 * through instance() and replaced through set_instance(). VEXA_LOCATION captures the call site for
 * the Location argument. Loggers cannot be copied or moved, and only subclasses can make them.
 */
#pragma once

#include "vexa/do_not_copy_or_move.h"

#include <boost/format.hpp>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

namespace vexa::appstream {

class Logger : public DoNotCopyOrMove {
public:
    // Values 0..5, in rising importance; operator<< indexes its tags by these values.
    enum class Severity : int { trace = 0, debug = 1, info = 2, warning = 3, error = 4, fatal = 5 };

    // A call site; operator<< prints only the base name of file.
    struct Location {
        std::string file;
        std::string function;
        int line = 0;
    };

    static std::shared_ptr<Logger> instance();
    static void set_instance(std::shared_ptr<Logger> logger);

    virtual ~Logger() = default;

    virtual void init(Severity threshold) = 0;
    // The string overload below shares this name; enum class values do not convert implicitly, so
    // a string argument always reaches the name overload.
    virtual void set_severity(Severity threshold) = 0;
    virtual Severity severity() const = 0;
    // The one output point that subclasses must provide; every helper and template ends here.
    virtual void log(Severity severity, const std::string& message,
                     const std::optional<Location>& location = std::nullopt) = 0;

    // Virtual, so a subclass may handle one severity itself; by default each helper passes its
    // severity to log.
    virtual void trace(const std::string& message, const std::optional<Location>& location = std::nullopt);
    virtual void debug(const std::string& message, const std::optional<Location>& location = std::nullopt);
    virtual void info(const std::string& message, const std::optional<Location>& location = std::nullopt);
    virtual void warning(const std::string& message, const std::optional<Location>& location = std::nullopt);
    virtual void error(const std::string& message, const std::optional<Location>& location = std::nullopt);
    virtual void fatal(const std::string& message, const std::optional<Location>& location = std::nullopt);

    // Names from a configuration: "trace" … "fatal"; anything else is refused
    // and the threshold stays as it was.
    bool set_severity(const std::string& name);

    // With Location first, these stay apart from the (message, optional location) overloads: a
    // call that starts with VEXA_LOCATION lands here, and the remaining arguments fill the
    // boost::format string.
    template <typename... Args>
    void trace(const Location& location, const std::string& format, Args&&... args)
    {
        // The location goes on as the optional argument of the plain overload.
        trace(formatted(format, std::forward<Args>(args)...), location);
    }
    template <typename... Args>
    void debug(const Location& location, const std::string& format, Args&&... args)
    {
        debug(formatted(format, std::forward<Args>(args)...), location);
    }
    template <typename... Args>
    void info(const Location& location, const std::string& format, Args&&... args)
    {
        info(formatted(format, std::forward<Args>(args)...), location);
    }
    template <typename... Args>
    void warning(const Location& location, const std::string& format, Args&&... args)
    {
        warning(formatted(format, std::forward<Args>(args)...), location);
    }
    template <typename... Args>
    void error(const Location& location, const std::string& format, Args&&... args)
    {
        error(formatted(format, std::forward<Args>(args)...), location);
    }
    template <typename... Args>
    void fatal(const Location& location, const std::string& format, Args&&... args)
    {
        fatal(formatted(format, std::forward<Args>(args)...), location);
    }

protected:
    // Protected, so only subclasses can make a logger.
    Logger() = default;

private:
    // A wrong argument count in a log call must not turn into an exception
    // inside a handler; the line goes out with what it has.
    template <typename... Args>
    static std::string formatted(const std::string& format, Args&&... args)
    {
        // Example: the format "%1% of %2%" with the single argument 3 renders "3 of " instead of
        // throwing.
        boost::format f(format);
        // Turns off only the argument-count errors; a malformed format string still throws.
        f.exceptions(boost::io::all_error_bits ^ (boost::io::too_many_args_bit | boost::io::too_few_args_bit));
        (void)(f % ... % std::forward<Args>(args));
        return f.str();
    }
};

std::ostream& operator<<(std::ostream& out, Logger::Severity severity);
std::ostream& operator<<(std::ostream& out, const Logger::Location& location);

} // namespace vexa::appstream

// Braced, so the macro gives one Location value that can be passed as an argument.
#define VEXA_LOCATION (::vexa::appstream::Logger::Location{__FILE__, __func__, __LINE__})
