#pragma once

#include <cstdint>
#include <vector>

namespace vexa::appstream {
namespace network {

class MessageProcessor {
public:
    virtual ~MessageProcessor() = default;
    // true: go on reading; false: drop the connection.
    virtual bool process_data(const std::vector<std::uint8_t>& data) = 0;
};

} // namespace network

class NullMessageProcessor : public network::MessageProcessor {
public:
    bool process_data(const std::vector<std::uint8_t>&) override { return true; }
};

} // namespace vexa::appstream
