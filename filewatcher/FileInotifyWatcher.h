#pragma once

#include <QMap>
#include <QMultiMap>
#include <QRecursiveMutex>
#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/inotify.h>

namespace vexa {

// The inotify descriptor of the media service, its read buffer and the
// watch descriptors with the paths they stand for. One directory reached
// under two paths has one watch descriptor and two path entries.
class FileInotifyWatcher
{
public:
    static constexpr int kHeaderSize = 16;
    static constexpr int kSlotSize = 4352;
    static constexpr int kReadBufferSize = 0x4400;

    FileInotifyWatcher() = default;
    ~FileInotifyWatcher();
    FileInotifyWatcher(const FileInotifyWatcher &) = delete;
    FileInotifyWatcher &operator=(const FileInotifyWatcher &) = delete;

    int init();
    int addWatch(const QString &path, uint32_t mask);
    // One event, valid until the next call; null on time-out or error.
    const inotify_event *readEvent(int timeoutMs);
    QString pathOfWatch(int wd);
    int removeWatchDescriptor(int wd);
    void close();

    // Copies the event at `offset` of `buffer` (`length` bytes read) into
    // `slot` and moves `offset` past it. When the rest of the buffer holds
    // no whole event, or one too big for the slot, the rest is dropped:
    // `offset` and `length` become 0 and the result is null.
    static const inotify_event *takeEvent(const char *buffer, int &offset, int &length, char *slot,
                                          size_t slotSize);

private:
    QMultiMap<int, QString> wdPaths;
    QMap<QString, int> pathWds;
    int fd = -1;
    std::atomic<bool> initialised{false};
    QRecursiveMutex mutex;
    int readOffset = 0;
    int readLength = 0;
    alignas(inotify_event) char eventSlot[kSlotSize];
    alignas(inotify_event) char readBuffer[kReadBufferSize];
};

} // namespace vexa
