#include "RecordServer.h"

#include "GuardedCall.h"
#include "UnixSocket.h"

#include <QMetaObject>
#include <QObject>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexa::appstream {

namespace {

constexpr int kMaxEvents = 128;
constexpr auto kWaitBackoff = std::chrono::milliseconds(100);
// A client that keeps sending whole records gets this many carried out per
// round; the others' turn comes before its next ones.
constexpr int kRecordsPerRound = 16;

// Whether the peer of `fd` hung up and left nothing unread: all its socket
// holds is the end of its stream, or the socket failed. A live peer, and
// one whose bytes still wait, count as there.
bool goneWithNothingUnread(int fd)
{
    for (;;) {
        char byte;
        const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

} // namespace

using Clock = std::chrono::steady_clock;
using vexa::UniqueFd;

RecordServer::RecordServer(std::string socketName, size_t recordSize, int maxClients, Hooks hooks)
    : m_socketName(std::move(socketName))
    , m_recordSize(recordSize)
    , m_maxClients(maxClients)
    , m_hooks(std::move(hooks))
    , m_gate(m_socketName,
             [this](int error, unsigned leftOut) {
                 if (m_hooks.acceptFailed)
                     guardedCall(m_socketName.c_str(), [&] { m_hooks.acceptFailed(error, leftOut); });
             })
{
    m_wakeFd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    m_epollFd.reset(epoll_create1(EPOLL_CLOEXEC));
    if (m_epollFd.valid())
        m_events.reset(new (std::nothrow) epoll_event[kMaxEvents]);
}

RecordServer::~RecordServer() = default;

void RecordServer::adopt(UniqueFd listener)
{
    m_listenFd = std::move(listener);
}

namespace {

void wake(const UniqueFd &eventFd)
{
    if (eventFd.valid()) {
        const uint64_t one = 1;
        ssize_t ignored = write(eventFd.get(), &one, sizeof(one));
        (void)ignored;
    }
}

} // namespace

void RecordServer::stop()
{
    m_stopping = true;
    wake(m_wakeFd);
}

void RecordServer::handedOn(QObject *taker)
{
    ++m_waiting;
    // Posted to the same thread after the signal's own call, so it runs
    // once that thread got past the record.
    QMetaObject::invokeMethod(taker, [this] { taken(); }, Qt::QueuedConnection);
}

void RecordServer::taken()
{
    const size_t left = --m_waiting;
    if (m_readingHeld && left <= kMaxWaiting / 2)
        wake(m_wakeFd);
}

void RecordServer::serve()
{
    if (!m_listenFd.valid() || !m_epollFd.valid() || !m_events)
        return;
    for (const int fd : {m_listenFd.get(), m_wakeFd.get()}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (fd >= 0)
            epoll_ctl(m_epollFd.get(), EPOLL_CTL_ADD, fd, &event);
    }
    while (!m_stopping) {
        const int count = epoll_wait(m_epollFd.get(), m_events.get(), kMaxEvents, waitMs());
        if (count < 0 && errno != EINTR)
            std::this_thread::sleep_for(kWaitBackoff);
        for (int i = 0; i < count && !m_stopping; ++i) {
            const epoll_event event = m_events[i];
            // A client dropped earlier in this round may have left an event.
            if (event.data.fd != m_listenFd.get() && event.data.fd != m_wakeFd.get()
                && !m_clients.count(event.data.fd))
                continue;
            handleEvent(event);
        }
        resumeAcceptingWhenDue();
        // A client is not late for the time it was not read.
        if (!m_readingHeld)
            dropLateClients();
    }
    for (auto &entry : m_clients)
        UniqueFd(entry.first).reset();
    m_clients.clear();
}

void RecordServer::handleEvent(const epoll_event &event)
{
    const int fd = event.data.fd;
    if (fd == m_wakeFd.get()) {
        uint64_t count;
        ssize_t ignored = read(fd, &count, sizeof(count));
        (void)ignored;
        resumeReadingWhenDue();
        return;
    }
    if (fd == m_listenFd.get()) {
        if (event.events & EPOLLIN)
            acceptClient();
        return;
    }
    // Records a client sent just before it hung up are still read: the
    // hang-up shows as the end of its stream once they are taken. A client
    // whose event came before reading was held is read once it goes on.
    if (!m_readingHeld)
        readClient(fd, m_clients[fd]);
}

void RecordServer::acceptClient()
{
    if (m_hooks.accepting)
        m_hooks.accepting();
    // Clients never make us wait: a reply they do not take is not waited
    // for either. Clients that hung up since they were last read hold
    // places they no longer use: in a flood of connect-and-close the
    // listener may be read before their hang-ups are, and no client is read
    // while records wait for the main thread.
    UniqueFd client;
    const vexa::AcceptGate::Outcome outcome =
        m_gate.accept(m_listenFd.get(), SOCK_NONBLOCK, &client,
                      {static_cast<size_t>(m_maxClients), [this] { return m_clients.size(); },
                       [this] { dropGoneClients(); }});
    // A level-triggered listener whose accepts keep failing would wake us
    // again at once.
    if (outcome == vexa::AcceptGate::Outcome::Failed)
        pauseAccepting();
    if (outcome != vexa::AcceptGate::Outcome::Admitted)
        return;
    if (!m_readingHeld && !watchClient(client.get()))
        return;
    Client &entry = m_clients[client.get()];
    entry.bytes.assign(m_recordSize, 0);
    const int fd = client.release();
    if (m_hooks.accepted)
        guardedCall(m_socketName.c_str(), [&] { m_hooks.accepted(fd); });
}

void RecordServer::readClient(int fd, Client &client)
{
    for (int records = 0; records < kRecordsPerRound;) {
        const ssize_t n = recv(fd, client.bytes.data() + client.filled, m_recordSize - client.filled, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            dropClient(fd, client.filled ? Loss::CutShort : Loss::Left);
            return;
        }
        if (client.filled == 0)
            client.deadline = Clock::now() + kRecordTimeout;
        client.filled += static_cast<size_t>(n);
        if (client.filled < m_recordSize)
            continue;
        client.filled = 0;
        ++records;
        bool keep = false;
        // A record that cannot be carried out drops its client; the others
        // are served on.
        guardedCall(m_socketName.c_str(), [&] { keep = m_hooks.record(fd, client.bytes.data()); });
        if (!keep) {
            dropClient(fd, Loss::Dropped);
            return;
        }
        std::fill(client.bytes.begin(), client.bytes.end(), 0);
        if (m_waiting >= kMaxWaiting) {
            holdReading();
            return;
        }
    }
}

bool RecordServer::watchClient(int fd)
{
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    return epoll_ctl(m_epollFd.get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

void RecordServer::holdReading()
{
    // Out of epoll, not merely unread: a client that hung up would else
    // wake the serving thread again and again.
    for (const auto &entry : m_clients)
        epoll_ctl(m_epollFd.get(), EPOLL_CTL_DEL, entry.first, nullptr);
    m_heldSince = Clock::now();
    m_readingHeld = true;
    // Records taken before the hold was seen woke nobody.
    resumeReadingWhenDue();
}

void RecordServer::resumeReadingWhenDue()
{
    if (!m_readingHeld || m_waiting > kMaxWaiting / 2)
        return;
    m_readingHeld = false;
    const auto held = Clock::now() - m_heldSince;
    std::vector<int> unwatched;
    for (auto &entry : m_clients) {
        entry.second.deadline += held;
        if (!watchClient(entry.first))
            unwatched.push_back(entry.first);
    }
    for (const int fd : unwatched)
        dropClient(fd, m_clients[fd].filled ? Loss::CutShort : Loss::Left);
}

void RecordServer::dropClient(int fd, Loss loss)
{
    epoll_ctl(m_epollFd.get(), EPOLL_CTL_DEL, fd, nullptr);
    m_clients.erase(fd);
    UniqueFd(fd).reset();
    if (m_hooks.lost)
        guardedCall(m_socketName.c_str(), [&] { m_hooks.lost(fd, loss); });
}

void RecordServer::dropGoneClients()
{
    std::vector<int> gone;
    for (const auto &entry : m_clients) {
        if (goneWithNothingUnread(entry.first))
            gone.push_back(entry.first);
    }
    // Lost as a read would have found them.
    for (const int fd : gone)
        dropClient(fd, m_clients[fd].filled ? Loss::CutShort : Loss::Left);
}

void RecordServer::dropLateClients()
{
    const auto now = Clock::now();
    std::vector<int> late;
    for (const auto &entry : m_clients) {
        if (entry.second.filled > 0 && entry.second.deadline <= now)
            late.push_back(entry.first);
    }
    for (const int fd : late)
        dropClient(fd, Loss::TimedOut);
}

int RecordServer::waitMs() const
{
    auto next = Clock::time_point::max();
    if (m_acceptPaused)
        next = m_acceptResume;
    for (const auto &entry : m_clients) {
        if (entry.second.filled > 0 && !m_readingHeld)
            next = std::min(next, entry.second.deadline);
    }
    if (next == Clock::time_point::max())
        return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, left + 1));
}

void RecordServer::pauseAccepting()
{
    epoll_event paused{};
    paused.data.fd = m_listenFd.get();
    epoll_ctl(m_epollFd.get(), EPOLL_CTL_MOD, m_listenFd.get(), &paused);
    m_acceptResume = Clock::now() + vexa::unixsocket::kAcceptBackoff;
    m_acceptPaused = true;
}

void RecordServer::resumeAcceptingWhenDue()
{
    if (!m_acceptPaused || Clock::now() < m_acceptResume)
        return;
    epoll_event listening{};
    listening.events = EPOLLIN;
    listening.data.fd = m_listenFd.get();
    epoll_ctl(m_epollFd.get(), EPOLL_CTL_MOD, m_listenFd.get(), &listening);
    m_acceptPaused = false;
}

} // namespace vexa::appstream
