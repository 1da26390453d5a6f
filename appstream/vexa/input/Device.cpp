#include "vexa/input/Device.h"

#include "SysLog.h"
#include "vexa/network/connection_creator.h"
#include "vexa/network/published_socket_connector.h"
#include "vexa/network/socket_connection.h"
#include "vexa/network/socket_messenger.h"
#include "vexa/runtime.h"

#include "PeerCredentials.h"


namespace vexa::appstream {
namespace input {

std::shared_ptr<Device> Device::create(const std::string &path, const std::shared_ptr<Runtime> &runtime)
{
    std::shared_ptr<Device> device(new Device());
    device->self_ = device;
    device->connections_ = std::make_shared<network::Connections<network::SocketConnection>>();
    device->socket_name_ = path.substr(path.rfind('/') + 1);

    // The delegate holds the device weakly: the device's owners (the input
    // manager and the platform) keep it for the life of the process, and a
    // strong link here would make device, connector and creator own each
    // other, so their socket could never close.
    std::weak_ptr<Device> weak = device;
    // Only a peer the socket's listener admitted gets here: another
    // account's connection is closed unread before, so it can never displace
    // the container's reader. A peer whose socket cannot be set up is dropped
    // (its socket closes with its last owner; the runtime's thread logs what
    // was thrown) and the device serves the next.
    auto creator = std::make_shared<network::DelegateConnectionCreator<boost::asio::local::stream_protocol>>(
        [weak](const std::shared_ptr<Socket> &socket) {
            if (auto self = weak.lock())
                self->on_new_connection(socket);
        });
    device->connector_ = std::make_shared<network::PublishedSocketConnector>(path, runtime, creator);
    return device;
}

Device::~Device() = default;

void Device::on_new_connection(const std::shared_ptr<Socket> &socket)
{
    // Held throughout, so no batch can reach the new peer before its
    // description, and none is cut in two by it.
    std::lock_guard<std::mutex> lock(mutex_);

    // The device's input goes to whoever connects: say who that was.
    PeerCredentials peer;
    if (peerCredentials(socket->native_handle(), &peer) == 0)
        vexa::SysLog::log(LOG_INFO, "InputDevice: client of %s uid %u pid %d connected.", socket_name_.c_str(),
                          static_cast<unsigned>(peer.uid), static_cast<int>(peer.pid));

    auto messenger = std::make_shared<network::LocalSocketMessenger>(socket);
    const int id = next_connection_id_.fetch_add(1);
    auto connection = std::make_shared<network::SocketConnection>(messenger);

    // One peer per device: the one before is dropped, and its socket closes
    // with its last owner.
    connections_->clear();
    connections_->insert(id, connection);

    const std::vector<char> description = description_.encode();
    connection->send(description.data(), description.size());
}

void Device::send_events(const QList<EventData> &events)
{
    const std::vector<char> buffer = encodeInputEvents(events);

    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<network::SocketConnection> newest = connections_->get(next_connection_id_.load() - 1);
    if (newest)
        newest->send(buffer.data(), buffer.size());
}

void Device::set_name(const std::string &name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    description_.setName(name);
}

void Device::set_driver_version(int version)
{
    std::lock_guard<std::mutex> lock(mutex_);
    description_.driverVersion = version;
}

void Device::set_input_id(int bustype, int vendor, int product, int version)
{
    std::lock_guard<std::mutex> lock(mutex_);
    description_.busType = static_cast<quint16>(bustype);
    description_.vendor = static_cast<quint16>(vendor);
    description_.product = static_cast<quint16>(product);
    description_.version = static_cast<quint16>(version);
}

void Device::set_physical_location(const std::string &location)
{
    std::lock_guard<std::mutex> lock(mutex_);
    description_.setPhysicalLocation(location);
}

void Device::set_key_bit(int code)
{
    std::lock_guard<std::mutex> lock(mutex_);
    description_.setKeyBit(code);
}

void Device::set_abs_bit(int code)
{
    std::lock_guard<std::mutex> lock(mutex_);
    description_.setAbsBit(code);
}

void Device::set_rel_bit(int code)
{
    std::lock_guard<std::mutex> lock(mutex_);
    description_.setRelBit(code);
}

void Device::set_prop_bit(int code)
{
    std::lock_guard<std::mutex> lock(mutex_);
    description_.setPropBit(code);
}

void Device::set_abs_min(int axis, int value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    description_.setAbsMin(axis, value);
}

void Device::set_abs_max(int axis, int value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    description_.setAbsMax(axis, value);
}

} // namespace input
} // namespace vexa::appstream
