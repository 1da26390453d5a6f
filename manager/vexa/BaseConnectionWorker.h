#pragma once

#include <memory>

namespace vexa::manager {

// Takes over each socket the listener accepts.
template<typename Protocol>
class BaseConnectionWorker
{
public:
    virtual ~BaseConnectionWorker() = default;

    // May throw when the connection cannot be set up; the listener then
    // closes that socket and goes on accepting.
    virtual void add_connection_and_read_data(const std::shared_ptr<typename Protocol::socket> &socket) = 0;
};

} // namespace vexa::manager
