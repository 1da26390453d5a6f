#pragma once

#include <QMap>
#include <QMultiMap>
#include <QRecursiveMutex>
#include <QString>

#include "LogThrottle.h"
#include "RescanClock.h"
#include "UniqueFd.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/inotify.h>
#include <sys/types.h>

namespace vexa::filewatcher {

// The inotify descriptor of the media service, its read buffer and the
// watch descriptors with the paths they stand for. One directory reached
// under two paths has one watch descriptor and two path entries.
class FileInotifyWatcher
{
public:
    static constexpr int kHeaderSize = 16;
    static constexpr int kSlotSize = 4352;
    static constexpr int kReadBufferSize = 0x4400;

    explicit FileInotifyWatcher(RescanClock &clock)
        : m_clock(clock)
    {
    }
    ~FileInotifyWatcher();
    FileInotifyWatcher(const FileInotifyWatcher &) = delete;
    FileInotifyWatcher &operator=(const FileInotifyWatcher &) = delete;

    int init();
    // Watches the directory at `path` for the events of `mask`, besides
    // those it is watched for already. A path already watched is asked
    // again only when the directory there is no longer the one watched (it
    // was deleted or moved away and another made in its place), or for
    // events it is not watched for yet. A watch the
    // kernel refuses is logged with the path and the reason, at most one
    // line a second.
    int addWatch(const QString &path, uint32_t mask);
    // Whether `path` is watched and still names the directory watched.
    bool isWatched(const QString &path);
    // One event, valid until the next call; null on time-out or error.
    const inotify_event *readEvent(int timeoutMs);
    // The path the directory of `wd` has now: the first of its paths that
    // still names that directory; empty when none does.
    QString pathOfWatch(int wd);
    // The directory of `wd` moved: its paths that no longer name it are
    // dropped, and the watch too when none is left.
    int removeWatchDescriptor(int wd);
    // The kernel ended the watch (its directory was deleted): `wd` and all
    // its paths are dropped.
    void forgetWatch(int wd);
    void close();

    // The moment (RescanClock) at which the kernel's event queue was last
    // seen empty, as far as the events handed out so far go: no event before
    // it was lost, and an overflow record handed out means events after it
    // were. The moment of init() until the queue was first seen empty. Each
    // read reads the clock, so that it sees a step of the wall clock soon.
    int64_t lastDrainedNs() const { return m_lastDrainedNs.load(); }

    // Copies the event at `offset` of `buffer` (`length` bytes read) into
    // `slot` and moves `offset` past it. When the rest of the buffer holds
    // no whole event, or one too big for the slot, the rest is dropped:
    // `offset` and `length` become 0 and the result is null.
    static const inotify_event *takeEvent(const char *buffer, int &offset, int &length, char *slot,
                                          size_t slotSize);

private:
    // The directory a watch descriptor watches, and what for.
    struct Inode
    {
        dev_t device = 0;
        ino_t inode = 0;
        uint32_t mask = 0;
    };
    // Whether `path` names the directory `wd` watches; caller holds `mutex`.
    bool names(int wd, const QString &path) const;

    LogThrottle m_log;
    RescanClock &m_clock;
    QMap<int, Inode> wdInodes;
    std::atomic<int64_t> m_lastDrainedNs{0};
    // When the queue was last seen empty at a read, for the events of that
    // read's buffer once they are handed out.
    int64_t m_drainedAtReadNs = 0;
    QMultiMap<int, QString> wdPaths;
    QMap<QString, int> pathWds;
    UniqueFd fd;
    std::atomic<bool> initialised{false};
    QRecursiveMutex mutex;
    int readOffset = 0;
    int readLength = 0;
    alignas(inotify_event) char eventSlot[kSlotSize];
    alignas(inotify_event) char readBuffer[kReadBufferSize];
};

} // namespace vexa::filewatcher
