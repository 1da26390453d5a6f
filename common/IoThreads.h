#pragma once

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace vexa {

// The io threads of an event runtime: one io_context, run by a fixed number
// of threads. Every socket of the runtime is created on the context, and
// every handler runs on one of the threads.
//
// No exception ends a thread: one that escapes a handler is caught at the
// thread's edge (runCatching), handed to the owner's report (which logs it
// in the program's words) and the thread runs the context again. Handlers
// throw only inside asio; this is the one place that catches what they let
// out.
class IoThreads
{
public:
    // Receives the text of a std::exception, or nullptr for anything else.
    using Report = std::function<void(const char *what)>;
    // What each thread runs: the context, through runCatching().
    using Body = std::function<void(boost::asio::io_context &context)>;

    enum class Idle {
        // A thread ends once the context has no work left.
        Ends,
        // The threads wait for work until stop().
        Waits,
    };

    // Each thread runs runCatching() with the owner's report.
    IoThreads(unsigned threads, Idle idle, Report report);
    // Each thread runs the owner's body, which runs the context through
    // runCatching(): an owner whose threads have a name of their own.
    IoThreads(unsigned threads, Idle idle, Body body);
    // Stops the context and joins the threads. When the last owner lets go
    // on one of the threads, that thread is left to end by itself; it holds
    // the context until it has.
    ~IoThreads();

    IoThreads(const IoThreads &) = delete;
    IoThreads &operator=(const IoThreads &) = delete;

    boost::asio::io_context &context();

    // Runs context on the calling thread until it is stopped (or, with
    // Idle::Ends, has no work left); what escapes a handler is handed to
    // report and the context runs again.
    static void runCatching(boost::asio::io_context &context, const Report &report);

    // Starts the threads; a second call does nothing. Nothing runs before:
    // sockets may listen and connections queue in the kernel meanwhile.
    void start();
    // Stops the context (each run returns once its handler is done) and
    // joins the threads. Called on one of the threads (from a handler), it
    // joins the others and leaves its own to end by itself.
    void stop();

private:
    struct State;

    std::shared_ptr<State> m_state;
    std::vector<std::thread> m_threads;
};

} // namespace vexa
