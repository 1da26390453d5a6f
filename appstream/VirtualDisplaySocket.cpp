/*
 * Sends virtual-display records to a frame-buffer server over a non-blocking socket, one post at a
 * time: each post's record is written in full, then the server's four-byte answer is read, before
 * the next queued post starts. postVirtualDisplay queues a post and calls pump, which moves as
 * much as the socket takes now; the caller then waits for the events wanted() names and calls pump
 * again. Any failure is final.
 */
#include "VirtualDisplaySocket.h"

#include "SysLog.h"

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>

namespace vexa::appstream {

using vexa::wire::encodeVirtualDisplayRecord;
using vexa::wire::makeVirtualDisplayRecord;

namespace {

// The server's answer to each post: one i32, read and not used.
constexpr size_t kAnswerSize = sizeof(int32_t);

} // namespace

VirtualDisplaySocket::VirtualDisplaySocket(int fd, const std::string &name, quint32 id)
    : m_fd(fd)
    , m_name(name)
    , m_id(id)
{
}

VirtualDisplaySocket::~VirtualDisplaySocket() = default;

int VirtualDisplaySocket::postVirtualDisplay(const vexa::wire::DisplayGeometry &geometry, int status, Poster poster)
{
    // A full queue fails the socket for good, just as a send or receive error does.
    if (m_failed || m_posts.size() >= kMaxUnanswered)
        return fail(poster, false);
    Post post{poster, {}};
    encodeVirtualDisplayRecord(makeVirtualDisplayRecord(m_name, m_id, geometry, status),
                               post.record.data());
    m_posts.push_back(post);
    return pump();
}

int VirtualDisplaySocket::pump()
{
    if (m_failed)
        return -1;
    while (!m_posts.empty()) {
        const Post &post = m_posts.front();
        // m_sent and m_answered count only the front post's bytes.
        const bool sending = m_sent < post.record.size();
        // No more of the answer than this post's: what a server says unasked
        // is left for the posts to come.
        char answer[kAnswerSize];
        const ssize_t moved = sending
            ? ::send(m_fd.get(), post.record.data() + m_sent, post.record.size() - m_sent, MSG_NOSIGNAL | MSG_DONTWAIT)
            : ::recv(m_fd.get(), answer, kAnswerSize - m_answered, MSG_DONTWAIT);
        if (moved < 0 && errno == EINTR)
            continue;
        // Progress stays in m_sent and m_answered; pump resumes from there once the wanted()
        // events come.
        if (moved < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        // A failed write, or the end of the stream: the server has gone.
        if (moved <= 0)
            return fail(post.poster, !sending);
        if (sending) {
            m_sent += static_cast<size_t>(moved);
            continue;
        }
        m_answered += static_cast<size_t>(moved);
        // An answer split as 1 then 3 bytes pops the post only after the second read brings
        // m_answered to 4.
        if (m_answered == kAnswerSize) {
            m_posts.pop_front();
            m_sent = 0;
            m_answered = 0;
        }
    }
    return 0;
}

short VirtualDisplaySocket::wanted() const
{
    if (m_failed || m_posts.empty())
        return 0;
    return m_sent < m_posts.front().record.size() ? POLLOUT : POLLIN;
}

int VirtualDisplaySocket::fail(Poster poster, bool answer)
{
    // Sticky: after this, posts are refused, pump returns -1 and wanted() returns 0.
    m_failed = true;
    m_failedPoster = poster;
    if (answer)
        vexa::SysLog::log(LOG_ERR, "VirtualDisplaySocket: Failed to receive post return value for virtual display %u.",
                          m_id);
    else
        vexa::SysLog::log(LOG_ERR, "VirtualDisplaySocket: Failed to post virtual display %u.", m_id);
    return -1;
}

} // namespace vexa::appstream
