/*
 * Keeps a bridge socket's container readers and fans records out to them. serve loops acceptOne on
 * the listener's thread, take sends a newcomer what it is owed and adds it, and send writes each
 * record to every reader. One mutex guards the list, the joined flag and both owed records.
 */
#include "RecordReaders.h"

#include "FdIo.h"
#include "SysLog.h"
#include "reduced/UnixStream.h"

#include <algorithm>
#include <chrono>
#include <poll.h>

namespace vexa::bridge {

namespace {

using Clock = std::chrono::steady_clock;

// The whole record to `reader`, within what is left until `deadline`.
bool sendWhole(reduced::UnixStream &reader, const QByteArray &record, Clock::time_point deadline)
{
    // Recomputed per reader, so all readers in one send share a single deadline; once it has
    // passed, the timeout is clamped to zero.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return vexa::writeAll(reader.fd(), record.constData(), static_cast<size_t>(record.size()),
                          static_cast<int>(std::max<decltype(left)>(left, 0)))
        == 0;
}

bool hungUp(const reduced::UnixStream &reader)
{
    pollfd entry{reader.fd(), POLLRDHUP, 0};
    // The zero timeout makes this a non-blocking check; POLLHUP, POLLERR and POLLNVAL are reported
    // even though only POLLRDHUP was requested.
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

} // namespace

RecordReaders::RecordReaders(std::string socketName, Hooks hooks)
    : m_socketName(std::move(socketName)), m_hooks(std::move(hooks))
{
}

RecordReaders::~RecordReaders() = default;

void RecordReaders::setFirstRecord(const QByteArray &record)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_first = record;
}

void RecordReaders::serve(reduced::UnixStream &listener)
{
    listener.setAcceptReport([this](int, unsigned leftOut) {
        if (m_hooks.acceptFailed) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_hooks.acceptFailed(!m_anyJoined, leftOut);
        }
    });
    for (;;)
        acceptOne(listener);
}

bool RecordReaders::acceptOne(reduced::UnixStream &listener)
{
    // The callbacks lock the mutex themselves because acceptClient runs without it held.
    const vexa::AcceptGate::Clients clients{kMaxReaders,
                                            [this] {
                                                std::lock_guard<std::mutex> lock(m_mutex);
                                                return m_readers.size();
                                            },
                                            [this] {
                                                std::lock_guard<std::mutex> lock(m_mutex);
                                                dropHungUp();
                                            }};
    std::unique_ptr<reduced::UnixStream> reader(listener.acceptClient(clients));
    if (!reader)
        return false;
    return take(std::move(reader));
}

bool RecordReaders::take(std::unique_ptr<reduced::UnixStream> reader)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool first = !m_anyJoined;
    // The very first reader gets m_first; every later one gets m_pending, the last record no
    // reader took.
    const QByteArray owed = first ? m_first : m_pending;
    // A reader that cannot take what it is owed leaves at once, and the
    // record waits for the next.
    if (!owed.isEmpty() && !sendWhole(*reader, owed, Clock::now() + std::chrono::milliseconds(kSendTimeoutMs)))
        return false;
    // m_pending is owed to one reader only, so it is cleared once delivered; m_first needs no
    // clearing, as first is never true again.
    if (!first)
        m_pending.clear();
    m_anyJoined = true;
    m_readers.push_back(std::move(reader));
    if (m_hooks.joined)
        m_hooks.joined(first);
    return true;
}

void RecordReaders::dropHungUp()
{
    m_readers.erase(std::remove_if(m_readers.begin(), m_readers.end(),
                                   [](const std::unique_ptr<reduced::UnixStream> &reader) { return hungUp(*reader); }),
                    m_readers.end());
}

RecordReaders::Outcome RecordReaders::send(const QByteArray &record)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Outcome outcome;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kSendTimeoutMs);
    for (auto it = m_readers.begin(); it != m_readers.end();) {
        if (sendWhole(**it, record, deadline)) {
            ++outcome.took;
            ++it;
        } else {
            ++outcome.failed;
            it = m_readers.erase(it);
        }
    }
    // With no readers, took and failed are both 0 and the record is dropped; with two readers
    // where one took it (took 1, failed 1), nothing is owed.
    if (outcome.took == 0 && outcome.failed > 0)
        m_pending = record;
    return outcome;
}

} // namespace vexa::bridge
