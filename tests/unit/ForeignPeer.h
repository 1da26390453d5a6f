// A peer of another uid: a forked child that becomes `uid` (the tests run as
// root), connects to a socket path, sends its bytes and says how its
// connection went. The child calls only what is safe after a fork in a
// process with threads.
#pragma once

#include "UniqueFd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

class ForeignPeer
{
public:
    enum class Outcome {
        // The other end closed with the bytes we sent still unread (a Unix
        // socket then says ECONNRESET).
        ClosedUnread = 0,
        Closed = 1,   // the other end closed, having read what we sent (all of it went)
        Received = 2, // bytes came (a device description, say)
        NotConnected = 3,
        NoUid = 4,
        StillOpen = 5, // nothing happened within the wait
        // The other end closed before our bytes could go, so nothing can be
        // told of what it would have done with them: a test that asks
        // whether they were read puts them in before the other end may
        // accept (waitUntilSent).
        ClosedBeforeSent = 6,
    };

    ForeignPeer(const std::string &path, uid_t uid, const std::string &bytes = {}, int waitMs = 5000)
    {
        int sent[2];
        if (::pipe2(sent, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipe for the peer: " << std::strerror(errno);
            return;
        }
        m_sent.reset(sent[0]);
        vexa::UniqueFd told(sent[1]);
        m_pid = ::fork();
        if (m_pid != 0)
            return;
        if (::setuid(uid) != 0)
            ::_exit(int(Outcome::NoUid));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
            ::_exit(int(Outcome::NotConnected));
        const bool whole = bytes.empty()
            || ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
        (void)::write(told.get(), "s", 1);
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, waitMs) <= 0)
            ::_exit(int(Outcome::StillOpen));
        char byte;
        const ssize_t got = ::recv(fd, &byte, 1, 0);
        if (got > 0)
            ::_exit(int(Outcome::Received));
        if (got < 0 && errno == ECONNRESET)
            ::_exit(int(Outcome::ClosedUnread));
        ::_exit(int(whole ? Outcome::Closed : Outcome::ClosedBeforeSent));
    }

    ~ForeignPeer()
    {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    ForeignPeer(const ForeignPeer &) = delete;
    ForeignPeer &operator=(const ForeignPeer &) = delete;

    pid_t pid() const { return m_pid; }

    // Waits until the peer is connected and has sent its bytes (or failed
    // to); false when it ended before, or after the time-out.
    bool waitUntilSent(int timeoutMs = 5000)
    {
        pollfd entry{m_sent.get(), POLLIN, 0};
        char byte;
        return ::poll(&entry, 1, timeoutMs) == 1 && ::read(m_sent.get(), &byte, 1) == 1;
    }

    // Waits for the child and says how its connection went.
    Outcome outcome()
    {
        int status = 0;
        if (::waitpid(m_pid, &status, 0) != m_pid || !WIFEXITED(status)) {
            ADD_FAILURE() << "the peer of pid " << m_pid << " did not end well: " << status;
            return Outcome::NotConnected;
        }
        m_reaped = true;
        return Outcome(WEXITSTATUS(status));
    }

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
    // The child writes a byte here once its bytes went.
    vexa::UniqueFd m_sent;
};

inline std::ostream &operator<<(std::ostream &out, ForeignPeer::Outcome outcome)
{
    static const char *const names[] = {"closed unread", "closed", "received", "not connected", "no uid", "still open", "closed before sent"};
    return out << names[int(outcome)];
}
