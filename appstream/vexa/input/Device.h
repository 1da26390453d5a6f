#pragma once

#include "vexa/input/EventData.h"
#include "vexa/network/connections.h"

#include "wire/InputRecords.h"

#include <QList>

#include <boost/asio/local/stream_protocol.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace vexa::appstream {

class Runtime;

namespace network {
class PublishedSocketConnector;
class SocketConnection;
} // namespace network

namespace input {

// One virtual input device on a socket of its own: each peer that connects
// reads the device description first, then the device's events. Only the
// newest peer is served; a new one replaces the one before.
class Device
{
public:
    // Publishes the device's socket at `path`; the socket layer's errors
    // (stale socket in use, bind, listen) propagate.
    static std::shared_ptr<Device> create(const std::string &path, const std::shared_ptr<Runtime> &runtime);

    ~Device();

    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    void set_name(const std::string &name);
    void set_driver_version(int version);
    void set_input_id(int bustype, int vendor, int product, int version);
    void set_physical_location(const std::string &location);
    void set_key_bit(int code);
    void set_abs_bit(int code);
    void set_rel_bit(int code);
    void set_prop_bit(int code);
    void set_abs_min(int axis, int value);
    void set_abs_max(int axis, int value);

    // The batch goes to the newest peer in one write, or nowhere when there
    // is none.
    void send_events(const QList<EventData> &events);

private:
    using Socket = boost::asio::local::stream_protocol::socket;

    Device() = default;

    void on_new_connection(const std::shared_ptr<Socket> &socket);

    std::weak_ptr<Device> self_;
    std::shared_ptr<network::PublishedSocketConnector> connector_;
    std::atomic<int> next_connection_id_{0};
    std::shared_ptr<network::Connections<network::SocketConnection>> connections_;
    wire::DeviceDescription description_;
    std::mutex mutex_;
    // The socket's name in the socket folder ("event0", ...), for the log.
    std::string socket_name_;
};

} // namespace input
} // namespace vexa::appstream
