#include "VexaLoop.h"

#include "ManagerLogTexts.h"
#include "SysLog.h"


#include <exception>

namespace vexa::manager {

std::shared_ptr<VexaLoop> VexaLoop::initLoop(unsigned threads)
{
    return std::make_shared<VexaLoop>(threads);
}

VexaLoop::VexaLoop(unsigned threads)
    : m_context(static_cast<int>(threads))
    , m_threadCount(threads)
{
}

VexaLoop::~VexaLoop()
{
    try {
        stopLoop();
    } catch (...) {
    }
    // Only when the last owner let go inside a handler is a thread of ours
    // still joinable here; it cannot join itself.
    for (std::thread &thread : m_threads) {
        if (thread.joinable())
            thread.detach();
    }
}

void VexaLoop::startLoop()
{
    if (!m_threads.empty())
        return;
    for (unsigned i = 0; i < m_threadCount; ++i)
        m_threads.emplace_back([this] { run(); });
}

void VexaLoop::stopLoop()
{
    m_context.stop();
    const std::thread::id self = std::this_thread::get_id();
    for (std::thread &thread : m_threads) {
        if (thread.joinable() && thread.get_id() != self)
            thread.join();
    }
}

boost::asio::io_context &VexaLoop::boostService()
{
    return m_context;
}

void VexaLoop::run()
{
    for (;;) {
        try {
            m_context.run();
            return;
        } catch (const std::exception &e) {
            SysLog::log(LOG_ERR, vexa::manager::logtext::kLoopException, e.what());
        } catch (...) {
            SysLog::log(LOG_ERR, vexa::manager::logtext::kLoopUnknownException);
        }
    }
}

} // namespace vexa::manager
