#pragma once

#include <map>
#include <memory>

namespace vexa::appstream {

class Runtime;

namespace input {

class Device;

// Publishes input devices in the container's socket directory, numbered for
// the whole process from 0: "event0", "event1", ...
class Manager
{
public:
    // Creates the socket directory when it is missing; a folder that cannot
    // be made is logged, and the devices then fail one by one.
    explicit Manager(std::shared_ptr<Runtime> runtime);

    Manager(const Manager &) = delete;
    Manager &operator=(const Manager &) = delete;

    // Socket set-up errors of the device are logged with its path and
    // propagate.
    std::shared_ptr<Device> create_device();

private:
    std::shared_ptr<Runtime> runtime_;
    std::map<int, std::shared_ptr<Device>> devices_;
};

} // namespace input
} // namespace vexa::appstream
