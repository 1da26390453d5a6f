// Plain Unix-socket plumbing for the benchmarks that act as the container's
// side of a program's sockets, and the raw hops they are measured beside.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {

inline int connectUnix(const std::string &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        throw std::runtime_error("path too long: " + path);
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::runtime_error("connect " + path + ": " + std::strerror(error));
    }
    return fd;
}

inline bool readFully(int fd, void *buffer, size_t size)
{
    auto *at = static_cast<unsigned char *>(buffer);
    while (size > 0) {
        const ssize_t n = ::recv(fd, at, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

inline bool writeFully(int fd, const void *buffer, size_t size)
{
    const auto *at = static_cast<const unsigned char *>(buffer);
    while (size > 0) {
        const ssize_t n = ::send(fd, at, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The four ends of two AF_UNIX hops: the caller writes on `in` and reads at
// `out`; whatever stands between reads at `relayIn` and writes on `relayOut`.
// Closed last, after the one between has stopped.
class HopEnds
{
public:
    HopEnds()
    {
        int first[2], second[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, first) != 0)
            throw std::runtime_error("socketpair failed");
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, second) != 0) {
            ::close(first[0]);
            ::close(first[1]);
            throw std::runtime_error("socketpair failed");
        }
        in = first[0];
        relayIn = first[1];
        relayOut = second[0];
        out = second[1];
    }

    ~HopEnds()
    {
        for (int fd : {in, out, relayIn, relayOut})
            ::close(fd);
    }

    HopEnds(const HopEnds &) = delete;
    HopEnds &operator=(const HopEnds &) = delete;

    int in = -1;
    int out = -1;

protected:
    int relayIn = -1;
    int relayOut = -1;
};

// Two raw AF_UNIX hops: what is written on `in` is read whole by a relay
// thread, which answers with `replySize` bytes on the second hop, read at
// `out`. The floor of a program that turns one record into one reply.
class TwoHops : public HopEnds
{
public:
    TwoHops(size_t requestSize, size_t replySize)
    {
        m_relay = std::thread([this, requestSize, replySize] {
            std::vector<unsigned char> request(requestSize), reply(replySize, 0x5a);
            while (readFully(relayIn, request.data(), request.size())) {
                reply[0] = request[0];
                if (!writeFully(relayOut, reply.data(), reply.size()))
                    return;
            }
        });
    }

    ~TwoHops()
    {
        ::shutdown(in, SHUT_RDWR);
        m_relay.join();
    }

private:
    std::thread m_relay;
};

} // namespace bench
