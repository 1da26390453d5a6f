#pragma once

#include <QObject>

#include "UniqueFd.h"

#include "wire/ControlRecords.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace vexa::appstream {

// The bridge's connection to one display's own socket
// "vexa_front_virtualDisplay_<id>", on which its geometry is posted.
//
// The server reads one record and answers it before it reads the next, so
// a post goes out only after the answer to the one before; the posts made
// meanwhile wait here, in order. Nothing waits for the server: pump() sends
// and reads what the socket takes at once, and the posting thread calls it
// again when the socket is ready. A server that answers late, however late,
// keeps its display; only a server that has gone (its connection closed, a
// write that fails) or that leaves kMaxUnanswered posts unanswered fails
// the post. The descriptor is non-blocking.
class VirtualDisplaySocket : public QObject
{
    Q_OBJECT
public:
    // Who made a post: a failure found later says whose post it was.
    enum class Poster { Start, Geometry, Status };

    // Posts a display's server may leave unanswered; one more fails. The
    // library reports a display's geometry at most once a frame, so a server
    // that answers seconds late owes a few hundred; this bounds what one
    // that stopped for good makes the bridge hold (1024 records are 160 KB).
    static constexpr size_t kMaxUnanswered = 1024;

    VirtualDisplaySocket(int fd, const std::string &name, quint32 id);
    ~VirtualDisplaySocket() override;

    // Queues the display's record behind the posts not answered yet and
    // sends it when its turn has come: 0, or negative when the post failed
    // (its line logged). Once a post failed, every later one fails.
    int postVirtualDisplay(const vexa::wire::DisplayGeometry &geometry, int status, Poster poster = Poster::Geometry);

    // Sends the record whose turn it is and reads its answer, each as far as
    // the socket allows now, and goes on with the next once it is answered:
    // 0, or negative when the display failed a post now (its line logged;
    // failedPoster() says whose).
    int pump();

    // What pump() waits for: POLLOUT while the record whose turn it is is
    // not wholly in the socket, POLLIN while its answer is owed; 0 when
    // nothing is owed or the display failed.
    short wanted() const;
    Poster failedPoster() const { return m_failedPoster; }

    int fd() const { return m_fd.get(); }
    quint32 id() const { return m_id; }

private:
    struct Post
    {
        Poster poster;
        std::array<uint8_t, vexa::wire::VirtualDisplayRecord::kSize> record;
    };

    int fail(Poster poster, bool answer);

    vexa::UniqueFd m_fd;
    std::string m_name;
    quint32 m_id;

    // Posts not answered, oldest first: the first is the one whose turn it
    // is, with the bytes of its record sent and of its answer come so far.
    std::deque<Post> m_posts;
    size_t m_sent = 0;
    size_t m_answered = 0;
    bool m_failed = false;
    Poster m_failedPoster = Poster::Geometry;
};

} // namespace vexa::appstream
