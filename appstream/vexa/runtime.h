#pragma once

#include "vexa/do_not_copy_or_move.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace vexa::appstream {

// A fixed pool of threads that runs every asynchronous socket handler of the
// bridge. A throwing handler is logged and never ends its thread.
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

    void exception_safe_run();

    int thread_count_;
    boost::asio::io_context service_;
    boost::asio::io_context::strand strand_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_alive_;
    std::vector<std::thread> workers_;
};

} // namespace vexa::appstream
