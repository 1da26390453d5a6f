#include "vexa/input/Manager.h"

#include "AppstreamStartup.h"
#include "vexa/input/Device.h"
#include "vexa/system_configuration.h"

#include <boost/format.hpp>

#include <atomic>

namespace vexa {
namespace input {

namespace {
std::atomic<int> g_nextDeviceNumber{0};
} // namespace

Manager::Manager(std::shared_ptr<Runtime> runtime)
    : runtime_(std::move(runtime))
{
    appstream::ensureDirectories({SystemConfiguration::instance().socket_directory()});
}

std::shared_ptr<Device> Manager::create_device()
{
    const int number = g_nextDeviceNumber.fetch_add(1);
    const std::string path =
        (boost::format("%1%/event%2%") % SystemConfiguration::instance().socket_directory() % number).str();
    std::shared_ptr<Device> device = Device::create(path, runtime_);
    devices_[number] = device;
    return device;
}

} // namespace input
} // namespace vexa
