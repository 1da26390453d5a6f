// A peer of another uid: a forked child that becomes `uid` (the tests run as
// root), connects to a socket path, sends its bytes and says how its
// connection went. The child calls only what is safe after a fork in a
// process with threads.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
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
        Closed = 1,   // the other end closed, having read what we sent
        Received = 2, // bytes came (a device description, say)
        NotConnected = 3,
        NoUid = 4,
        StillOpen = 5, // nothing happened within the wait
    };

    ForeignPeer(const std::string &path, uid_t uid, const std::string &bytes = {}, int waitMs = 5000)
    {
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
        if (!bytes.empty())
            (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, waitMs) <= 0)
            ::_exit(int(Outcome::StillOpen));
        char byte;
        const ssize_t got = ::recv(fd, &byte, 1, 0);
        if (got > 0)
            ::_exit(int(Outcome::Received));
        ::_exit(int(got < 0 && errno == ECONNRESET ? Outcome::ClosedUnread : Outcome::Closed));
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

    // Whether the other end closed the connection without a byte for us:
    // with our bytes still unread, or before we could send them.
    static bool closedOnUs(Outcome outcome) { return outcome == Outcome::ClosedUnread || outcome == Outcome::Closed; }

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
};

inline std::ostream &operator<<(std::ostream &out, ForeignPeer::Outcome outcome)
{
    static const char *const names[] = {"closed unread", "closed", "received", "not connected", "no uid", "still open"};
    return out << names[int(outcome)];
}
