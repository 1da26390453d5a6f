#pragma once

#include "UniqueFd.h"

#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <vector>

// What a peer answered on a Unix socket where a descriptor may come with the
// bytes: the bytes of one receive and the descriptor passed (none: -1),
// held so that a failed assertion on the way does not leak it.
struct FdAnswer
{
    std::vector<uint8_t> bytes;
    vexa::UniqueFd fd;
};

inline FdAnswer receiveFdAnswer(int fd)
{
    FdAnswer answer;
    uint8_t message[8] = {};
    iovec vector{message, sizeof(message)};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    const ssize_t n = recvmsg(fd, &header, MSG_CMSG_CLOEXEC);
    if (n > 0)
        answer.bytes.assign(message, message + n);
    for (cmsghdr *c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            int passed = -1;
            memcpy(&passed, CMSG_DATA(c), sizeof(int));
            answer.fd.reset(passed);
        }
    }
    return answer;
}
