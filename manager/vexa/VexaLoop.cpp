/*
 * Wraps an IoThreads pool whose threads end once the context has no work, with reportEscaped as
 * the report for what escapes a handler; starting, stopping and the context all pass straight to
 * the pool.
 */
#include "VexaLoop.h"

#include "SysLog.h"

namespace vexa::manager {

namespace {

// What escaped a handler, as the loop's thread caught it.
void reportEscaped(const char *what)
{
    // A null what gets the unknown-exception line.
    if (what)
        SysLog::log(LOG_ERR, "boost_service_run_loop: exception caught (%s).", what);
    else
        SysLog::log(LOG_ERR,
                    "boost_service_run_loop: Unknown exception caught while executing boost::asio::io_service.");
}

} // namespace

std::shared_ptr<VexaLoop> VexaLoop::initLoop(unsigned threads)
{
    return std::make_shared<VexaLoop>(threads);
}

VexaLoop::VexaLoop(unsigned threads)
    : m_threads(threads, IoThreads::Idle::Ends, reportEscaped)
{
}

VexaLoop::~VexaLoop() = default;

void VexaLoop::startLoop()
{
    m_threads.start();
}

void VexaLoop::stopLoop()
{
    m_threads.stop();
}

boost::asio::io_context &VexaLoop::boostService()
{
    return m_threads.context();
}

} // namespace vexa::manager
