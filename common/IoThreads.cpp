/*
 * Runs one io_context on a fixed number of threads. The context, the optional work guard and the
 * thread body live in a shared State, and each thread holds its own pointer to it, so a detached
 * thread keeps them alive. The Report constructor wraps the report in a body that calls
 * runCatching(). start() spawns the threads once, stop() stops the context and joins all but the
 * calling thread, and the destructor detaches whatever stop() left unjoined.
 */
#include "IoThreads.h"

#include <boost/asio/executor_work_guard.hpp>

#include <exception>
#include <optional>

namespace vexa {

// Shared with the threads: a thread that outlives its owner keeps what it
// runs.
struct IoThreads::State
{
    State(unsigned threads, Idle idle, Body body)
        : context(static_cast<int>(threads))
        , body(std::move(body))
    {
        // With Idle::Waits the work guard keeps run() from returning when the queue empties, so
        // only context.stop() ends it.
        if (idle == Idle::Waits)
            guard.emplace(boost::asio::make_work_guard(context));
    }

    boost::asio::io_context context;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
    Body body;
    unsigned count = 0;
};

IoThreads::IoThreads(unsigned threads, Idle idle, Report report)
    : IoThreads(threads, idle, Body([report = std::move(report)](boost::asio::io_context &context) {
                    runCatching(context, report);
                }))
{
}

IoThreads::IoThreads(unsigned threads, Idle idle, Body body)
    : m_state(std::make_shared<State>(threads, idle, std::move(body)))
{
    m_state->count = threads;
}

void IoThreads::runCatching(boost::asio::io_context &context, const Report &report)
{
    // After a caught exception the loop calls run() again; it leaves only when run() returns
    // normally.
    for (;;) {
        try {
            context.run();
            return;
        } catch (const std::exception &e) {
            if (report)
                report(e.what());
        } catch (...) {
            if (report)
                report(nullptr);
        }
    }
}

IoThreads::~IoThreads()
{
    stop();
    // A thread left unjoined by stop(), such as the calling thread, is detached, because
    // destroying a joinable std::thread calls std::terminate.
    for (std::thread &thread : m_threads) {
        if (thread.joinable())
            thread.detach();
    }
}

boost::asio::io_context &IoThreads::context()
{
    return m_state->context;
}

void IoThreads::start()
{
    if (!m_threads.empty())
        return;
    for (unsigned i = 0; i < m_state->count; ++i)
        m_threads.emplace_back([state = m_state] { state->body(state->context); });
}

void IoThreads::stop()
{
    m_state->context.stop();
    const std::thread::id self = std::this_thread::get_id();
    for (std::thread &thread : m_threads) {
        if (thread.joinable() && thread.get_id() != self)
            thread.join();
    }
}

} // namespace vexa
