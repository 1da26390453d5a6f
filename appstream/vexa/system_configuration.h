#pragma once

#include <mutex>
#include <string>

namespace vexa::appstream {

// Where the container's sockets live, set once by the interaction hub and read
// by whoever publishes a socket there.
class SystemConfiguration {
public:
    static SystemConfiguration& instance();

    virtual ~SystemConfiguration() = default;

    void set_socket_directory(const std::string& directory);
    std::string socket_directory() const;

private:
    SystemConfiguration() = default;

    mutable std::mutex mutex_;
    std::string socket_directory_;
};

} // namespace vexa::appstream
