#pragma once

#include "IoThreads.h"

#include <boost/asio/io_context.hpp>

#include <memory>

namespace vexa::manager {

// The event channel's asynchronous loop: the event runtime's io threads,
// whose context every socket of the event channel is created on. A thread
// ends when the context has no work left.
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
    IoThreads m_threads;
};

} // namespace vexa::manager
