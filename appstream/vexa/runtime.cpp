#include "vexa/runtime.h"

#include "vexa/logger.h"

#include <boost/asio/post.hpp>

namespace vexa::appstream {

std::shared_ptr<Runtime> Runtime::create(int threads)
{
    return std::shared_ptr<Runtime>(new Runtime(threads));
}

Runtime::Runtime(int threads)
    : threads_(static_cast<unsigned>(threads), IoThreads::Idle::Waits, &Runtime::exception_safe_run),
      strand_(threads_.context())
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

std::function<void(std::function<void()>)> Runtime::to_dispatcher_functional()
{
    auto self = shared_from_this();
    return [self](std::function<void()> handler) { boost::asio::post(self->strand_, std::move(handler)); };
}

void Runtime::exception_safe_run(const char* what)
{
    if (what)
        Logger::instance()->error(Logger::Location{"vexa/runtime", "exception_safe_run", __LINE__},
                                  "exception_safe_run exception:%s", what);
    else
        Logger::instance()->error("Unknown exception caught while executing boost::asio::io_service",
                                  Logger::Location{"vexa/runtime", "exception_safe_run", __LINE__});
}

} // namespace vexa::appstream
