#pragma once

#include <memory>

namespace vexa::manager {

// Takes over each socket the listener accepts.
template<typename Protocol>
class BaseConnectionWorker
{
public:
    virtual ~BaseConnectionWorker() = default;

    // May throw when the connection cannot be set up: the socket then
    // closes, the loop's thread logs what was thrown, and the listener,
    // which armed its next accept first, goes on accepting.
    virtual void add_connection_and_read_data(const std::shared_ptr<typename Protocol::socket> &socket) = 0;
};

} // namespace vexa::manager
