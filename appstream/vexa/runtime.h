#pragma once

#include "vexa/do_not_copy_or_move.h"

#include "IoThreads.h"

#include <boost/asio/io_context.hpp>

#include <memory>

namespace vexa::appstream {

// A fixed pool of threads that runs every asynchronous socket handler of the
// bridge: the event runtime's io threads, waiting for work until stopped. A
// throwing handler is logged and never ends its thread.
class Runtime : public DoNotCopyOrMove {
public:
    static std::shared_ptr<Runtime> create(int threads);

    virtual ~Runtime();

    void start();
    void stop();

    boost::asio::io_context& service();

private:
    explicit Runtime(int threads);

    // The body of every worker thread: runs the io_context until stop();
    // what a handler lets out is reported and the context runs again.
    static void exception_safe_run(boost::asio::io_context& context);
    // Says in the log what escaped a handler: its text, or nullptr for
    // anything but a std::exception.
    static void report_escaped(const char* what);

    IoThreads threads_;
};

} // namespace vexa::appstream
