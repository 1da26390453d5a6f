#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace vexa::manager {

// The event channel's asynchronous loop: one io_context, run by its own
// threads. Every socket of the event channel is created on it, and every
// handler runs on one of its threads.
class VexaLoop : public std::enable_shared_from_this<VexaLoop>
{
public:
    static std::shared_ptr<VexaLoop> initLoop(unsigned threads);

    explicit VexaLoop(unsigned threads);
    ~VexaLoop();

    VexaLoop(const VexaLoop &) = delete;
    VexaLoop &operator=(const VexaLoop &) = delete;

    // Starts the threads. Nothing runs before this call: sockets may listen
    // and connections queue in the kernel, so the owner can connect the
    // receivers of what the handlers emit first and lose no early event.
    // A second call does nothing.
    void startLoop();
    // Stops the context and joins the threads. Called on a loop thread (from
    // a handler) it joins the others and leaves its own to end by itself.
    void stopLoop();

    boost::asio::io_context &boostService();

private:
    void run();

    boost::asio::io_context m_context;
    unsigned m_threadCount;
    std::vector<std::thread> m_threads;
};

} // namespace vexa::manager
