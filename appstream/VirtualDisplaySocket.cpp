#include "VirtualDisplaySocket.h"

#include "SysLog.h"

#include "wire/ControlRecords.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <sys/socket.h>

namespace vexa::appstream {

using vexa::wire::VirtualDisplayRecord;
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

int VirtualDisplaySocket::postVirtualDisplay(int g1, int g2, int g3, int g4, int g5, int g6, int status,
                                             Poster poster)
{
    if (m_failed || m_unanswered.size() >= kMaxUnanswered)
        return fail(poster, false);
    const Clock::time_point now = Clock::now();
    uint8_t bytes[VirtualDisplayRecord::kSize];
    encodeVirtualDisplayRecord(makeVirtualDisplayRecord(m_name, m_id, g1, g2, g3, g4, g5, g6, status), bytes);
    if (m_out.empty())
        m_lastSent = now;
    if (m_unanswered.empty())
        m_lastAnswered = now;
    m_out.append(reinterpret_cast<const char *>(bytes), sizeof(bytes));
    m_unanswered.push_back(Post{poster, m_sentTotal + m_out.size(), Clock::time_point()});
    return pump(now);
}

int VirtualDisplaySocket::pump(Clock::time_point now)
{
    if (m_failed)
        return -1;
    while (!m_out.empty()) {
        const ssize_t sent = ::send(m_fd.get(), m_out.data(), m_out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            m_out.erase(0, static_cast<size_t>(sent));
            m_sentTotal += static_cast<uint64_t>(sent);
            m_lastSent = now;
            noteSent(now);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        return fail(m_unanswered.front().poster, false);
    }
    for (size_t owed; (owed = owedAnswerBytes()) > 0;) {
        // No more than the answers owed for records gone whole: what a
        // server says unasked is left for the posts to come.
        char answers[64];
        const ssize_t got = ::recv(m_fd.get(), answers, std::min(sizeof(answers), owed), MSG_DONTWAIT);
        if (got > 0) {
            m_answerBytes += static_cast<size_t>(got);
            while (m_answerBytes >= kAnswerSize && !m_unanswered.empty()) {
                m_answerBytes -= kAnswerSize;
                m_unanswered.pop_front();
            }
            m_lastAnswered = now;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        return fail(m_unanswered.front().poster, true);
    }
    // Records that still wait make it a failed post, whichever clock ran
    // out first.
    if (!m_unanswered.empty() && now >= deadline())
        return fail(m_unanswered.front().poster, m_out.empty());
    return 0;
}

size_t VirtualDisplaySocket::owedAnswerBytes() const
{
    size_t whole = 0;
    for (const Post &post : m_unanswered) {
        if (post.end > m_sentTotal)
            break;
        ++whole;
    }
    return whole * kAnswerSize - m_answerBytes;
}

void VirtualDisplaySocket::noteSent(Clock::time_point now)
{
    for (Post &post : m_unanswered) {
        if (post.end > m_sentTotal)
            break;
        if (post.sent == Clock::time_point())
            post.sent = now;
    }
}

short VirtualDisplaySocket::wanted() const
{
    if (m_failed)
        return 0;
    short events = 0;
    if (!m_out.empty())
        events |= POLLOUT;
    if (owedAnswerBytes() > 0)
        events |= POLLIN;
    return events;
}

VirtualDisplaySocket::Clock::time_point VirtualDisplaySocket::deadline() const
{
    Clock::time_point due = Clock::time_point::max();
    if (!m_out.empty())
        due = m_lastSent + kStallTimeout;
    if (!m_unanswered.empty() && m_unanswered.front().sent != Clock::time_point())
        due = std::min(due, std::max(m_unanswered.front().sent, m_lastAnswered) + kStallTimeout);
    return due;
}

int VirtualDisplaySocket::fail(Poster poster, bool answer)
{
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
