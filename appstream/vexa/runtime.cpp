#include "vexa/runtime.h"

#include "vexa/logger.h"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

namespace vexa::appstream {

std::shared_ptr<Runtime> Runtime::create(int threads)
{
    return std::shared_ptr<Runtime>(new Runtime(threads));
}

Runtime::Runtime(int threads)
    : thread_count_(threads),
      service_(threads),
      strand_(service_),
      keep_alive_(boost::asio::make_work_guard(service_))
{
}

Runtime::~Runtime()
{
    try {
        stop();
    } catch (...) {
    }
}

void Runtime::start()
{
    for (int i = 0; i < thread_count_; ++i)
        workers_.emplace_back([this] { exception_safe_run(); });
}

void Runtime::stop()
{
    service_.stop();
    for (auto& worker : workers_) {
        // A worker cannot join itself; it stays joinable, and destroying it
        // ends the process rather than letting it run on a freed context.
        if (worker.joinable() && worker.get_id() != std::this_thread::get_id())
            worker.join();
    }
}

boost::asio::io_context& Runtime::service()
{
    return service_;
}

std::function<void(std::function<void()>)> Runtime::to_dispatcher_functional()
{
    auto self = shared_from_this();
    return [self](std::function<void()> handler) { boost::asio::post(self->strand_, std::move(handler)); };
}

void Runtime::exception_safe_run()
{
    for (;;) {
        try {
            boost::system::error_code ec;
            service_.run(ec);
            if (!ec)
                return;
            throw boost::system::system_error(ec);
        } catch (const std::exception& e) {
            Logger::instance()->error(Logger::Location{"vexa/runtime", "exception_safe_run", __LINE__},
                                      "exception_safe_run exception:%s", e.what());
        } catch (...) {
            Logger::instance()->error("Unknown exception caught while executing boost::asio::io_service",
                                      Logger::Location{"vexa/runtime", "exception_safe_run", __LINE__});
        }
    }
}

} // namespace vexa::appstream
