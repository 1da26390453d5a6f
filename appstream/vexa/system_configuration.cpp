/*
 * Keeps one process-wide socket directory string behind a mutex, so a setter and readers on other
 * threads see whole values.
 */
#include "vexa/system_configuration.h"

namespace vexa::appstream {

SystemConfiguration& SystemConfiguration::instance()
{
    static SystemConfiguration configuration;
    return configuration;
}

void SystemConfiguration::set_socket_directory(const std::string& directory)
{
    std::lock_guard<std::mutex> lock(mutex_);
    socket_directory_ = directory;
}

std::string SystemConfiguration::socket_directory() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return socket_directory_;
}

} // namespace vexa::appstream
