/*
 * Wraps one io_context in a fixed pool of IoThreads. create builds the pool without starting it;
 * start and stop drive it. Each worker runs the context through runCatching, which hands escaped
 * exception text to report_escaped.
 */
#include "vexa/runtime.h"

#include "SysLog.h"

namespace vexa::appstream {

std::shared_ptr<Runtime> Runtime::create(int threads)
{
    return std::shared_ptr<Runtime>(new Runtime(threads));
}

Runtime::Runtime(int threads)
    : threads_(static_cast<unsigned>(threads), IoThreads::Idle::Waits, &Runtime::exception_safe_run)
{
}

Runtime::~Runtime()
{
    // A destructor must not throw, so any failure of stop is swallowed here.
    try {
        stop();
    } catch (...) {
    }
}

void Runtime::start()
{
    threads_.start();
}

void Runtime::stop()
{
    threads_.stop();
}

boost::asio::io_context& Runtime::service()
{
    return threads_.context();
}

void Runtime::exception_safe_run(boost::asio::io_context& context)
{
    IoThreads::runCatching(context, &Runtime::report_escaped);
}

// Written at info, as every line of the event runtime reaches the log.
void Runtime::report_escaped(const char* what)
{
    if (what)
        SysLog::log(LOG_INFO, "exception_safe_run exception:%s", what);
    else
        SysLog::log(LOG_INFO, "Unknown exception caught while executing boost::asio::io_service");
}

} // namespace vexa::appstream
