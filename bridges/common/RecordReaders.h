#pragma once

#include "AcceptGate.h"

#include <QByteArray>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexa::bridge {
namespace reduced {
class UnixStream;
}
}

namespace vexa::bridge {

// The container's readers of a sensor or GPS bridge socket. Every reader the
// listener's gate admits (the peer rule, a cap of kMaxReaders, readers that
// hung up dropped first) gets every record from the moment it joins. The container keeps one reader; one that restarts is
// served as soon as it connects again, and a peer that connects and stays,
// silent or not, holds up nobody.
//
// A reader leaves when a send to it fails (it went, or took nothing for
// kSendTimeoutMs), or, when room is needed for a new one, once it has hung
// up. A record that reached no reader because every send of it failed goes
// to the next reader that joins, before anything else; a record passed while
// there is no reader at all is dropped.
class RecordReaders
{
public:
    // The container keeps one reader; a few more cover a restart whose new
    // connection comes before the old one is seen to go.
    static constexpr size_t kMaxReaders = 8;
    // How long one record may take to reach the readers that do not read.
    static constexpr int kSendTimeoutMs = 2000;

    // What a bridge says when readers come.
    struct Hooks
    {
        // An accept failed: the gate's report, at most once a second with
        // `leftOut` failures untold since the last; `beforeFirst` while no
        // reader has joined yet.
        std::function<void(bool beforeFirst, unsigned leftOut)> acceptFailed;
        // A reader joined; `first` for the first one since the start.
        std::function<void(bool first)> joined;
    };

    // What became of a record.
    struct Outcome
    {
        int took = 0;   // readers that took it whole
        int failed = 0; // readers dropped because the send failed
    };

    // `socketName` names the socket in the log ("vexa_gps").
    RecordReaders(std::string socketName, Hooks hooks);
    ~RecordReaders();

    // The record the first reader gets before any other (the GPS bridge's
    // last position); none unless set.
    void setFirstRecord(const QByteArray &record);

    // Takes readers from `listener` on the calling thread, for good.
    [[noreturn]] void serve(reduced::UnixStream &listener);
    // Takes the next reader at `listener`, waiting for one: when its gate
    // admits it, it joins and first gets what it is owed. False when none
    // joined (a refused peer, an accept error reported and paused for, a
    // reader that could not take what it is owed).
    bool acceptOne(reduced::UnixStream &listener);

    // Sends `record` to every reader, to all of them within kSendTimeoutMs.
    Outcome send(const QByteArray &record);

private:
    bool take(std::unique_ptr<reduced::UnixStream> reader);
    // Drops the readers that have hung up; under the lock.
    void dropHungUp();

    const std::string m_socketName;
    const Hooks m_hooks;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<reduced::UnixStream>> m_readers;
    bool m_anyJoined = false;
    QByteArray m_first;
    // The record every send of which failed, for the next reader.
    QByteArray m_pending;
};

} // namespace vexa::bridge
