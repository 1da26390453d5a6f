#pragma once

#include "BaseConnectionWorker.h"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>

namespace vexa {
class SocketListener;
}

namespace vexa::manager {

class VexaLoop;

// Listens on the event socket and hands each accepted connection to the
// worker: the event runtime's listener, with the event socket's settings
// and log lines.
class VexaSocketConnector
{
public:
    using Protocol = boost::asio::local::stream_protocol;
    using Socket = Protocol::socket;
    using Worker = BaseConnectionWorker<Protocol>;

    // Removes a stale socket file at path (one no live socket is bound to),
    // listens there with mode 0666 and arms the first accept; the loop need
    // not run yet. The folder is reached without following a link. Throws
    // boost::system::system_error, whose what() names the failed step
    // ("Failed removing stale socket file", "open", "bind", "listen",
    // "chmod"; "endpoint" for a path too long; "bind" for a folder that
    // cannot be reached, ELOOP for a link) and whose code() is the errno: a
    // live socket at path gives "bind" with EADDRINUSE.
    VexaSocketConnector(const std::string &path, const std::shared_ptr<VexaLoop> &loop,
                        const std::shared_ptr<Worker> &worker);
    // Closes the listening socket; its pending accept ends with
    // operation_aborted, logged once.
    ~VexaSocketConnector();

    VexaSocketConnector(const VexaSocketConnector &) = delete;
    VexaSocketConnector &operator=(const VexaSocketConnector &) = delete;

    // Arms the accept.
    void accept_socket_client();

private:
    std::string m_path;
    std::shared_ptr<VexaLoop> m_loop;
    std::shared_ptr<Worker> m_worker;
    std::shared_ptr<SocketListener> m_listener;
};

} // namespace vexa::manager
