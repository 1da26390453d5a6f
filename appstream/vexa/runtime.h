#pragma once

#include "vexa/do_not_copy_or_move.h"

#include "IoThreads.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>

#include <functional>
#include <memory>

namespace vexa::appstream {

// A fixed pool of threads that runs every asynchronous socket handler of the
// bridge: the event runtime's io threads, waiting for work until stopped. A
// throwing handler is logged and never ends its thread.
class Runtime : public DoNotCopyOrMove, public std::enable_shared_from_this<Runtime> {
public:
    static std::shared_ptr<Runtime> create(int threads);

    virtual ~Runtime();

    void start();
    void stop();

    boost::asio::io_context& service();

    // Posts through the strand: never inline, never two at once. The function
    // object keeps the Runtime alive.
    std::function<void(std::function<void()>)> to_dispatcher_functional();

private:
    explicit Runtime(int threads);

    // The body of every worker thread: runs the io_context until stop();
    // what a handler lets out is reported and the context runs again.
    static void exception_safe_run(boost::asio::io_context& context);
    // Says in the log what escaped a handler: its text, or nullptr for
    // anything but a std::exception.
    static void report_escaped(const char* what);

    IoThreads threads_;
    boost::asio::io_context::strand strand_;
};

} // namespace vexa::appstream
