/*
 * Sends each record either to standard output, formatted with severity, UTC time and an optional
 * location, or to syslog as the bare message. The choice depends on whether descriptor 0 is a
 * terminal when init runs. The first log call runs init with the warning threshold if init has not
 * run yet. After that, each record that passes the threshold is built by hand on one process-wide
 * source: severity, timestamp and location are attached as attribute values before the message is
 * pushed to the core.
 */
#include "vexa/logger.h"

#include "SysLog.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/attributes/attribute_value_impl.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/sources/logger.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/core/null_deleter.hpp>

#include <sys/time.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <stdexcept>

namespace vexa::appstream {

namespace {

namespace logging = boost::log;
namespace expr = boost::log::expressions;
namespace sinks = boost::log::sinks;

// Each record goes to syslog as its bare message, facility user, level info,
// through the program's own openlog. Boost.Log's syslog backend would call
// openlog() again, without LOG_PID: from then on no line of the process,
// ours or Qt code's, would carry its pid.
class SyslogBackend : public sinks::basic_formatted_sink_backend<char, sinks::synchronized_feeding> {
public:
    // The record's attributes are ignored here, because the formatted message is all that syslog
    // gets.
    void consume(const logging::record_view&, const string_type& message)
    {
        SysLog::log(LOG_USER | LOG_INFO, "%s", message.c_str());
    }
};

// The time comes from gettimeofday through gmtime_r, and tv_usec is added back on top of the whole
// seconds. For example, 250000 microseconds gives a time ending in .250000.
boost::posix_time::ptime utc_now()
{
    timeval now{};
    ::gettimeofday(&now, nullptr);
    tm utc{};
    if (!::gmtime_r(&now.tv_sec, &utc))
        throw std::runtime_error("could not convert calendar time to UTC time");
    // tm_year counts from 1900 and tm_mon from 0, so a tm_mon of 0 becomes month 1.
    return boost::posix_time::ptime(
        boost::gregorian::date(static_cast<unsigned short>(utc.tm_year + 1900),
                               static_cast<unsigned short>(utc.tm_mon + 1),
                               static_cast<unsigned short>(utc.tm_mday)),
        boost::posix_time::time_duration(utc.tm_hour, utc.tm_min, utc.tm_sec, 0)
            + boost::posix_time::microseconds(now.tv_usec));
}

class BoostLogLogger : public Logger {
public:
    void init(Severity threshold) override
    {
        // Two first log calls on two runtime threads must not both add a sink.
        std::lock_guard<std::mutex> lock(init_mutex_);
        if (initialised_)
            return;

        auto core = logging::core::get();
        // Any sink already on the global core is dropped, so only the sink added below receives
        // records.
        core->remove_all_sinks();

        if (::isatty(0)) {
            const auto format = expr::stream
                << "[" << expr::attr<Severity>("Severity") << " "
                << expr::format_date_time<boost::posix_time::ptime>("Timestamp", "%Y-%m-%d %H:%M:%S") << "] "
                << expr::if_(expr::has_attr<Location>("Location"))
                       [expr::stream << "[" << expr::attr<Location>("Location") << "] "]
                << expr::smessage;
            auto backend = boost::make_shared<sinks::text_ostream_backend>();
            // null_deleter keeps the shared pointer from deleting std::cout when the backend goes
            // away.
            backend->add_stream(boost::shared_ptr<std::ostream>(&std::cout, boost::null_deleter()));
            backend->auto_flush(true);
            auto sink = boost::make_shared<sinks::synchronous_sink<sinks::text_ostream_backend>>(backend);
            sink->set_formatter(format);
            core->add_sink(sink);
        } else {
            core->add_sink(boost::make_shared<sinks::synchronous_sink<SyslogBackend>>());
        }

        // Any earlier set_severity is overwritten here, including when the first log call runs
        // init with warning.
        threshold_ = static_cast<int>(threshold);
        initialised_ = true;
    }

    // threshold_ is atomic, so this may run on any thread without taking init_mutex_.
    void set_severity(Severity threshold) override { threshold_ = static_cast<int>(threshold); }

    Severity severity() const override { return static_cast<Severity>(threshold_.load()); }

    void log(Severity severity, const std::string& message, const std::optional<Location>& location) override
    {
        // initialised_ is read without the lock as a fast check, and init checks it again under
        // the mutex.
        if (!initialised_)
            init(Severity::warning);
        // A severity whose integer value is below the threshold's is dropped before any Boost.Log
        // work is done.
        if (static_cast<int>(severity) < threshold_)
            return;

        auto core = logging::core::get();
        if (!core->get_logging_enabled())
            return;

        // The record comes back empty when the core's filters reject it, and then nothing is
        // logged.
        auto record = source().open_record();
        if (!record)
            return;
        auto& values = record.attribute_values();
        values.insert("Severity", logging::attributes::make_attribute_value(severity));
        values.insert("Timestamp", logging::attributes::make_attribute_value(utc_now()));
        if (location)
            values.insert("Location", logging::attributes::make_attribute_value(*location));

        // The stream writes the message into the record, and it must be flushed before
        // push_record, or the message would be missing.
        logging::record_ostream stream(record);
        stream << message;
        stream.flush();
        source().push_record(std::move(record));
    }

private:
    // One function-local multithreaded source is shared by every BoostLogLogger and is built on
    // first use.
    static logging::sources::logger_mt& source()
    {
        static logging::sources::logger_mt logger;
        return logger;
    }

    std::mutex init_mutex_;
    std::atomic<int> threshold_{static_cast<int>(Severity::warning)};
    std::atomic<bool> initialised_{false};
};

} // namespace

std::shared_ptr<Logger> make_boost_log_logger()
{
    return std::make_shared<BoostLogLogger>();
}

} // namespace vexa::appstream
