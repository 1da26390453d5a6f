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

// Two raw AF_UNIX hops: what is written on `in` is read whole by a relay
// thread, which answers with `replySize` bytes on the second hop, read at
// `out`. The floor of a program that turns one record into one reply.
class TwoHops
{
public:
    TwoHops(size_t requestSize, size_t replySize)
    {
        int first[2], second[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, first) != 0
            || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, second) != 0)
            throw std::runtime_error("socketpair failed");
        in = first[0];
        out = second[1];
        m_relayIn = first[1];
        m_relayOut = second[0];
        m_relay = std::thread([this, requestSize, replySize] {
            std::vector<unsigned char> request(requestSize), reply(replySize, 0x5a);
            while (readFully(m_relayIn, request.data(), request.size())) {
                reply[0] = request[0];
                if (!writeFully(m_relayOut, reply.data(), reply.size()))
                    return;
            }
        });
    }

    ~TwoHops()
    {
        ::shutdown(in, SHUT_RDWR);
        m_relay.join();
        for (int fd : {in, out, m_relayIn, m_relayOut})
            ::close(fd);
    }

    int in = -1;
    int out = -1;

private:
    int m_relayIn = -1;
    int m_relayOut = -1;
    std::thread m_relay;
};

} // namespace bench
