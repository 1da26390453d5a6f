#pragma once

#include "BaseConnectionWorker.h"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>

namespace vexa::manager {

class VexaLoop;

// Listens on the event socket and hands each accepted connection to the
// worker.
class VexaSocketConnector
{
public:
    using Protocol = boost::asio::local::stream_protocol;
    using Socket = Protocol::socket;
    using Worker = BaseConnectionWorker<Protocol>;

    // Removes a stale socket file at path (one no live socket is bound to),
    // listens there with mode 0666 and arms the first accept; the loop need
    // not run yet. Throws boost::system::system_error, whose what() names the
    // failed step ("Failed removing stale socket file", "open", "set_option",
    // "bind", "listen"; "endpoint" for a path too long) and whose code() is
    // the errno: a live socket at path gives "bind" with EADDRINUSE.
    VexaSocketConnector(const std::string &path, const std::shared_ptr<VexaLoop> &loop,
                        const std::shared_ptr<Worker> &worker);
    // Closes the listening socket; its pending accept ends with
    // operation_aborted, logged once.
    ~VexaSocketConnector();

    VexaSocketConnector(const VexaSocketConnector &) = delete;
    VexaSocketConnector &operator=(const VexaSocketConnector &) = delete;

    // Arms one asynchronous accept.
    void accept_socket_client();
    // The accept handler.
    void on_response_client_connection(const std::shared_ptr<Socket> &socket, const boost::system::error_code &error);

private:
    // What a pending accept needs. Its handlers hold it, so one that
    // completes after the connector has gone touches nothing that has gone.
    class Listener;

    std::string m_path;
    std::shared_ptr<VexaLoop> m_loop;
    std::shared_ptr<Worker> m_worker;
    std::shared_ptr<Listener> m_listener;
};

} // namespace vexa::manager
