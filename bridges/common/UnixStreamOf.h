#pragma once

#include "AcceptGate.h"
#include "SocketHelpers.h"
#include "UniqueFd.h"
#include "UnixSocket.h"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/socket.h>

namespace vexa::bridge {

// The UNIX-domain side that both stream forms share: a listener bound to a
// path (removed again at destruction), or one accepted peer. `Stream` is the
// form's SocketStream. The form's UnixStream adds only acceptClient, which
// gives the accepted peer the form's own type.
template <class Stream>
class UnixStreamOf : public Stream
{
public:
    // Every bridge socket is open to all: the container's side runs under
    // other uids, and the peer rule at each accept decides who is served.
    static constexpr mode_t kSocketMode = 0777;

    UnixStreamOf() = default;
    explicit UnixStreamOf(int fd) : Stream(fd) {}

    ~UnixStreamOf() override
    {
        if (m_folder.valid())
            unlinkSocketIn(m_folder.get(), name());
    }

    int listenOn(const std::string &path) override
    {
        if (!setPath(path))
            return -1;
        this->m_fd = listenUnixPath(path.c_str(), kSocketMode, &m_folder);
        if (!this->m_fd.valid())
            return -1000;
        m_gate = std::make_unique<vexa::AcceptGate>(name(), m_acceptReport);
        return 0;
    }

    // How a failed accept on this listener is told (the worker's own
    // lines), before the accepting begins. Without one, the gate's own line.
    void setAcceptReport(vexa::AcceptGate::Report report)
    {
        m_acceptReport = std::move(report);
        if (m_gate)
            m_gate->setReport(m_acceptReport);
    }
    // The gate every peer of this listener passes; null until it listens.
    vexa::AcceptGate *gate() { return m_gate.get(); }

    bool setPath(const std::string &path) override
    {
        if (path.size() > vexa::unixsocket::kMaxPathLength)
            return false;
        m_path = path;
        return true;
    }

protected:
    // The next peer of this listener as a `Peer` (the form's UnixStream),
    // waiting for one, if its gate admits it: another account's peer, and
    // one past the cap of `clients`, is closed before a byte of it is read.
    // Null for a refused peer, and after an accept error that the gate
    // reported and paused for.
    template <class Peer>
    Peer *acceptAs(const vexa::AcceptGate::Clients &clients = {})
    {
        if (!m_gate)
            return nullptr;
        UniqueFd peer = m_gate->acceptNext(this->m_fd.get(), 0, clients);
        return peer.valid() ? new Peer(peer.release()) : nullptr;
    }

private:
    // The socket's name in its folder.
    std::string name() const { return m_path.substr(m_path.rfind('/') + 1); }

    std::string m_path;
    // The folder the socket was published in; invalid for accepted and
    // connected streams and when the listen failed, which remove nothing.
    UniqueFd m_folder;
    vexa::AcceptGate::Report m_acceptReport;
    std::unique_ptr<vexa::AcceptGate> m_gate;
};

} // namespace vexa::bridge
