#pragma once

#include "BaseConnectionWorker.h"
#include "ConnectionBox.h"

#include <boost/asio/local/stream_protocol.hpp>

#include <atomic>
#include <functional>
#include <memory>

namespace vexa::manager {

class VexaLoop;
class VexaMessageParser;
class VexaMessageReceiver;
class VexaSocketManager;

// Gives each accepted connection an id, a parser of its own and a reader,
// and keeps the readers in its connection box.
class VexaConnectionWorker : public BaseConnectionWorker<boost::asio::local::stream_protocol>
{
public:
    using Socket = boost::asio::local::stream_protocol::socket;
    using ParserFactory =
        std::function<std::shared_ptr<VexaMessageParser>(const std::shared_ptr<VexaMessageReceiver> &)>;

    VexaConnectionWorker(const std::shared_ptr<VexaLoop> &loop, const ParserFactory &factory);
    // Ends every connection still open.
    ~VexaConnectionWorker() override;

    // The counter's value, then increments it: ids run 0, 1, 2, ...
    int next_id();

    // Throws when the socket cannot be set up or the factory fails (an empty
    // factory throws std::bad_function_call); nothing is kept then.
    void add_connection_and_read_data(const std::shared_ptr<Socket> &socket) override;

    const std::shared_ptr<ConnectionBox<VexaSocketManager>> &connectionBox() const { return m_box; }

private:
    std::shared_ptr<VexaLoop> m_loop;
    std::atomic<int> m_nextId{0};
    std::shared_ptr<ConnectionBox<VexaSocketManager>> m_box;
    ParserFactory m_factory;
};

} // namespace vexa::manager
