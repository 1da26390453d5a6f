#pragma once

#include <QObject>

#include "UniqueFd.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace vexa::appstream {

// The bridge's connection to one display's own socket
// "vexa_front_virtualDisplay_<id>", on which its geometry is posted.
//
// Posting never waits for the display's server: a record goes out as far
// as the socket takes it at once and the rest waits here, in order, until
// pump() finds the socket writable; the server's answers are taken the same
// way. A server that takes nothing of what it is owed, bytes or answer,
// for kStallTimeout has failed the post, as has a server that went away.
// The descriptor is non-blocking.
class VirtualDisplaySocket : public QObject
{
    Q_OBJECT
public:
    using Clock = std::chrono::steady_clock;

    // Who made a post: a failure found later says whose post it was.
    enum class Poster { Start, Geometry, Status };

    // How long a display's server may take nothing that is owed to it.
    static constexpr std::chrono::milliseconds kStallTimeout{2000};
    // Posts a display's server may leave unanswered; one more fails. The
    // library reports a display's geometry at most once a frame.
    static constexpr size_t kMaxUnanswered = 1024;

    VirtualDisplaySocket(int fd, const std::string &name, quint32 id);
    ~VirtualDisplaySocket() override;

    // Queues the display's record behind those not yet taken and sends what
    // the socket takes now: 0, or negative when the post failed (its line
    // logged). Once a post failed, every later one fails.
    int postVirtualDisplay(int g1, int g2, int g3, int g4, int g5, int g6, int status,
                           Poster poster = Poster::Geometry);

    // Sends what the socket takes and reads the answers that came, without
    // waiting: 0, or negative when the display failed a post now (its line
    // logged; failedPoster() says whose).
    int pump(Clock::time_point now);

    // What pump() waits for: POLLOUT while bytes wait, POLLIN while answers
    // are owed; 0 when nothing is owed or the display failed.
    short wanted() const;
    // When pump() must run at the latest to find a stall; only while
    // wanted() is not 0.
    Clock::time_point deadline() const;
    Poster failedPoster() const { return m_failedPoster; }

    int fd() const { return m_fd.get(); }
    quint32 id() const { return m_id; }

private:
    struct Post
    {
        Poster poster;
        // Bytes sent on this connection once the record has gone whole.
        uint64_t end;
        // When it went whole (epoch: not yet).
        Clock::time_point sent;
    };

    int fail(Poster poster, bool answer);
    void noteSent(Clock::time_point now);
    size_t owedAnswerBytes() const;

    vexa::UniqueFd m_fd;
    std::string m_name;
    quint32 m_id;

    // Bytes of queued records not taken by the socket yet, and since when
    // it took none of them.
    std::string m_out;
    Clock::time_point m_lastSent;
    uint64_t m_sentTotal = 0;
    // Posts not answered whole, oldest first; bytes of the oldest's answer
    // come so far and when the last answer byte came.
    std::deque<Post> m_unanswered;
    size_t m_answerBytes = 0;
    Clock::time_point m_lastAnswered;
    bool m_failed = false;
    Poster m_failedPoster = Poster::Geometry;
};

} // namespace vexa::appstream
