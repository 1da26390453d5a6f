/*
 * Serves one audio client at a time on a listening Unix socket and lets a waiting peer take over
 * from a client that has gone quiet. listen() must run first, since nextClient() and awaitClient()
 * dereference the listener it creates. nextClient() hands the caller either the newcomer stored by
 * an earlier takeover or the next accepted stream. awaitClient() polls that client together with
 * the listener and may store a newcomer and report GaveWay. send() writes in pieces, calling
 * awaitClient() whenever the socket is full. The free helpers read a time-bounded header word,
 * throttle bad-client reports and tear a client down.
 */
#include "AudioSocket.h"

#include "AcceptGate.h"
#include "AudioTimeouts.h"
#include "FdIo.h"
#include "LogThrottle.h"
#include "SysLog.h"
#include "UnixSocket.h"
#include "full/UnixStream.h"

#include "wire/AudioClientHeader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <string>

namespace vexa::audio {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds from now until `then`, for poll(), rounded up.
int msUntil(Clock::time_point then)
{
    // ceil rounds up, so 1.2 ms left gives 2 and poll never wakes before the deadline; a deadline
    // already past gives a negative count, clamped to 0 on the next line.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(then - Clock::now()).count();
    return static_cast<int>(std::max<decltype(left)>(left, 0));
}

} // namespace

AudioSocket::AudioSocket(const char *worker, const char *acceptFailedLine)
    : m_worker(worker)
    , m_acceptFailedLine(acceptFailedLine)
{
}

AudioSocket::~AudioSocket() = default;

bridge::Listening AudioSocket::listen(const char *name)
{
    // The listener is owned here; the accept report captures only the line pointer, so that text
    // must outlive this object.
    m_listener = std::make_unique<bridge::full::UnixStream>();
    m_listener->setAcceptReport([line = m_acceptFailedLine](int, unsigned leftOut) {
        vexa::LogThrottle::write(LOG_ERR, leftOut, "%s", line);
        fprintf(stderr, "Error accepting connection, ignoring.\n");
    });
    return bridge::listenForClients(*m_listener, name, m_worker);
}

bridge::full::UnixStream *AudioSocket::nextClient()
{
    // A stored newcomer passes to the caller's ownership here, leaving m_newcomer empty; otherwise
    // the loop retries acceptClient() until it yields a stream.
    bridge::full::UnixStream *client = m_newcomer.release();
    while (!client)
        client = m_listener->acceptClient();
    // Every client handed out, newcomer or freshly accepted, gets the same per-record bound in
    // milliseconds (2000 with kClientRecordTimeout).
    client->setRecordTimeout(static_cast<int>(kClientRecordTimeout.count()));
    return client;
}

AudioSocket::Wait AudioSocket::awaitClient(bridge::full::UnixStream &client, short events)
{
    // Silence is measured from the start of this call, so each call restarts the clock; in send()
    // any progress on a partial write resets it.
    const Clock::time_point silentSince = Clock::now();
    // The listener is not looked at before then: until the client has been
    // silent long enough, or for a pause after a failed accept.
    Clock::time_point listenerRests = silentSince;
    // Each pass rebuilds the poll set, because whether the listener is watched depends on the
    // current time.
    for (;;) {
        const bool resting = Clock::now() < listenerRests;
        // poll() passes over a negative descriptor.
        pollfd polled[2] = {{client.fd(), events, 0}, {resting ? -1 : m_listener->fd(), POLLIN, 0}};
        if (::poll(polled, 2, resting ? msUntil(listenerRests) : -1) < 0) {
            if (errno == EINTR)
                continue;
            // Nothing tells when the client is ready: its read or write
            // says, within its bound.
            return Wait::Ready;
        }
        // Any event on the client, including an error or hang-up, is returned as Ready; the
        // following read or write then finds out what happened.
        if (polled[0].revents != 0)
            return Wait::Ready;
        if (polled[1].revents == 0)
            continue;
        // Someone waits: it has the place once the client has been silent
        // long enough.
        if (Clock::now() < silentSince + kSilenceBeforeTakeover) {
            listenerRests = silentSince + kSilenceBeforeTakeover;
            continue;
        }
        UniqueFd peer;
        // Admitted hands over the accepted descriptor; the newcomer is stored for nextClient() and
        // the caller must end the current client.
        switch (m_listener->gate()->accept(m_listener->fd(), 0, &peer)) {
        case vexa::AcceptGate::Outcome::Admitted: {
            const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - silentSince);
            vexa::SysLog::log(LOG_INFO, "%s: a client silent for %lld ms gave its place to the next one.", m_worker,
                              static_cast<long long>(silent.count()));
            m_newcomer = std::make_unique<bridge::full::UnixStream>(peer.release());
            return Wait::GaveWay;
        }
        case vexa::AcceptGate::Outcome::Failed:
            // After a failed accept the listener is ignored for kAcceptBackoff, and only the
            // client is watched meanwhile.
            listenerRests = Clock::now() + vexa::unixsocket::kAcceptBackoff;
            break;
        case vexa::AcceptGate::Outcome::Refused:
        case vexa::AcceptGate::Outcome::Passed:
        case vexa::AcceptGate::Outcome::Empty:
            // Nobody for the place: the client keeps it.
            break;
        }
    }
}

AudioSocket::Sent AudioSocket::send(bridge::full::UnixStream &client, const void *data, size_t size)
{
    const auto *bytes = static_cast<const char *>(data);
    for (;;) {
        // What the client's socket takes now; a full one is waited for.
        size_t written = 0;
        // writeAll returns -ETIMEDOUT when the socket stops taking bytes, with `written` telling
        // how many went; any other non-zero result is a failure.
        const int result = vexa::writeAll(client.fd(), bytes, size, 0, &written);
        if (result == 0)
            return Sent::Whole;
        if (result != -ETIMEDOUT)
            return Sent::Failed;
        // Advance past the part that was taken, so the next attempt resumes from there.
        bytes += written;
        size -= written;
        if (awaitClient(client, POLLOUT) == Wait::GaveWay)
            return Sent::GaveWay;
    }
}

// Example: if this is the second word, read 1500 ms after the accept, only 500 ms is left; once
// the 2000 ms has passed the bound is clamped to 0.
bool readHeaderWord(bridge::full::UnixStream &client, int32_t *value, std::chrono::steady_clock::time_point accepted)
{
    using namespace std::chrono;
    const auto left = duration_cast<milliseconds>(accepted + kClientRecordTimeout - steady_clock::now());
    client.setRecordTimeout(static_cast<int>(std::max<milliseconds::rep>(left.count(), 0)));
    unsigned char word[wire::AudioClientHeader::kWordSize];
    const bool whole = client.receiveExactly(word, sizeof(word)) != nullptr;
    // The full record bound is restored even on failure, so later chunk reads are not held to what
    // remained of the header time.
    client.setRecordTimeout(static_cast<int>(kClientRecordTimeout.count()));
    return whole && wire::AudioClientHeader::decodeWord(word, sizeof(word), value);
}

void reportBadClient(LogThrottle &throttle, int priority, const char *line, const char *stderrText)
{
    // The log line and the stderr text are throttled separately, each keyed by its own string; the
    // count of suppressed stderr lines is not used here.
    throttle.log(priority, line, "%s", line);
    unsigned leftOut = 0;
    if (stderrText && throttle.admit(stderrText, &leftOut))
        fputs(stderrText, stderr);
}

void endClient(bridge::full::UnixStream *&client)
{
    // Shut down before deleting the client, and null the caller's pointer so that the workers'
    // destructors, which delete m_client, find nothing left.
    client->shutdownBoth();
    delete client;
    client = nullptr;
}

} // namespace vexa::audio
