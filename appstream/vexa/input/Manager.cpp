/*
 * Publishes input devices as sockets under the configured socket directory. The constructor makes
 * the directory once. Each create_device call draws the next process-wide number, builds the path
 * from it, and keeps the device in devices_ under that number, so the device lives at least as
 * long as the manager.
 */
#include "vexa/input/Manager.h"

#include "AppstreamStartup.h"
#include "SysLog.h"
#include "vexa/input/Device.h"
#include "vexa/system_configuration.h"

#include <boost/format.hpp>

#include <atomic>
#include <exception>


namespace vexa::appstream {
namespace input {

namespace {
std::atomic<int> g_nextDeviceNumber{0};
} // namespace

Manager::Manager(std::shared_ptr<Runtime> runtime)
    : runtime_(std::move(runtime))
{
    const std::string directory = SystemConfiguration::instance().socket_directory();
    try {
        appstream::ensureDirectories({directory});
    } catch (const std::exception &e) {
        // Each device then fails on its own, and says so.
        vexa::SysLog::log(LOG_ERR, "Input socket folder %s could not be made: %s.", directory.c_str(), e.what());
    }
}

std::shared_ptr<Device> Manager::create_device()
{
    // The number is drawn before creation, so a device that fails still uses up its number and the
    // next device skips it.
    const int number = g_nextDeviceNumber.fetch_add(1);
    const std::string path =
        (boost::format("%1%/event%2%") % SystemConfiguration::instance().socket_directory() % number).str();
    std::shared_ptr<Device> device;
    try {
        device = Device::create(path, runtime_);
    } catch (const std::exception &e) {
        vexa::SysLog::log(LOG_ERR, "Input device %s could not be set up: %s.", path.c_str(), e.what());
        // Rethrown unchanged, so the caller decides whether to go on without this device.
        throw;
    }
    // Stored only on success, so devices_ never holds a device whose socket failed.
    devices_[number] = device;
    return device;
}

} // namespace input
} // namespace vexa::appstream
