#include "FileInotifyWatcher.h"

#include "SysLog.h"

#include <QFile>
#include <QMutexLocker>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vexa::filewatcher {

namespace {

bool directoryAt(const QString &path, struct stat *status)
{
    return ::lstat(QFile::encodeName(path).constData(), status) == 0 && S_ISDIR(status->st_mode);
}

} // namespace

FileInotifyWatcher::~FileInotifyWatcher()
{
    close();
}

int FileInotifyWatcher::init()
{
    if (initialised)
        return 0;
    fd.reset(::inotify_init1(IN_CLOEXEC));
    if (!fd.valid()) {
        vexa::SysLog::log(LOG_WARNING, "FileInotifyWatcher: Failed to init inotify: %s", std::strerror(errno));
        return -1;
    }
    // Nothing was lost before the first watch.
    m_lastDrainedNs = m_drainedAtReadNs = m_clock.now();
    initialised = true;
    return 0;
}

bool FileInotifyWatcher::names(int wd, const QString &path) const
{
    struct stat status;
    const auto it = wdInodes.constFind(wd);
    return it != wdInodes.constEnd() && directoryAt(path, &status) && status.st_dev == it->device
           && status.st_ino == it->inode;
}

int FileInotifyWatcher::addWatch(const QString &path, uint32_t mask)
{
    if (!initialised)
        return -1;
    QMutexLocker locker(&mutex);
    const auto known = pathWds.constFind(path);
    if (known != pathWds.constEnd()) {
        const int wd = *known;
        if (names(wd, path)) {
            // Watched already, perhaps for fewer events (a user folder's
            // parent that is a watched folder too): those asked for now are
            // added.
            Inode &watch = wdInodes[wd];
            if ((mask & ~watch.mask) == 0)
                return 0;
            if (::inotify_add_watch(fd.get(), QFile::encodeName(path).constData(), mask | IN_MASK_ADD) != wd)
                return -1;
            watch.mask |= mask;
            return 0;
        }
        // Another directory stands there now: the path entry is stale.
        wdPaths.remove(wd, path);
        pathWds.remove(path);
        if (!wdPaths.contains(wd)) {
            ::inotify_rm_watch(fd.get(), wd);
            wdInodes.remove(wd);
        }
    }
    struct stat status;
    if (!directoryAt(path, &status))
        return -1;
    // Added to what the directory may be watched for under another path:
    // one watch serves both.
    const int wd = ::inotify_add_watch(fd.get(), QFile::encodeName(path).constData(), mask | IN_MASK_ADD);
    if (wd < 0) {
        m_log.log(LOG_ERR, "watch", "FileInotifyWatcher: Failed to watch %s: %s", qUtf8Printable(path),
                  std::strerror(errno));
        return -1;
    }
    wdPaths.insert(wd, path);
    pathWds.insert(path, wd);
    const uint32_t before = wdInodes.value(wd).mask;
    wdInodes.insert(wd, Inode{status.st_dev, status.st_ino, before | mask});
    return 0;
}

bool FileInotifyWatcher::isWatched(const QString &path)
{
    if (!initialised)
        return false;
    QMutexLocker locker(&mutex);
    const auto known = pathWds.constFind(path);
    return known != pathWds.constEnd() && names(*known, path);
}

const inotify_event *FileInotifyWatcher::takeEvent(const char *buffer, int &offset, int &length, char *slot,
                                                   size_t slotSize)
{
    // The kernel hands out whole events; the checks keep a short or odd read
    // from carrying a copy past the buffer or the slot.
    if (offset < 0 || length < offset || length - offset < kHeaderSize) {
        offset = length = 0;
        return nullptr;
    }
    uint32_t nameLength;
    std::memcpy(&nameLength, buffer + offset + offsetof(inotify_event, len), sizeof nameLength);
    const uint64_t size = uint64_t(kHeaderSize) + nameLength;
    if (uint64_t(length - offset) < size || size > slotSize) {
        offset = length = 0;
        return nullptr;
    }
    std::memcpy(slot, buffer + offset, size);
    offset += int(size);
    return reinterpret_cast<const inotify_event *>(slot);
}

const inotify_event *FileInotifyWatcher::readEvent(int timeoutMs)
{
    if (!initialised)
        return nullptr;
    if (readOffset == readLength) {
        readOffset = readLength = 0;
        // Every event read so far has been handed out: the queue's emptiness
        // seen at the last read now holds for the caller too.
        m_lastDrainedNs = m_drainedAtReadNs;
        struct pollfd pfd = {fd.get(), POLLIN, 0};
        const int64_t before = m_clock.now();
        const int ready = ::poll(&pfd, 1, timeoutMs);
        if (ready == 0) {
            // Nothing came in all that time: the queue was empty (unless
            // something kept the descriptor from being seen).
            int left = 0;
            if (::ioctl(fd.get(), FIONREAD, &left) == 0 && left == 0)
                m_lastDrainedNs = m_drainedAtReadNs = before;
            return nullptr;
        }
        const ssize_t count = ready > 0 ? ::read(fd.get(), readBuffer, sizeof readBuffer) : -1;
        if (count <= 0) {
            readOffset = readLength = 0;
            // The caller asks again at once: an error that stays must not
            // turn that into a busy loop.
            if (errno != EINTR && errno != EAGAIN)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return nullptr;
        }
        readLength = int(count);
        // The queue is seen empty only when nothing is left in it after the
        // read: then every event before `readAt` is in the buffer. A read
        // alone says nothing (after a stop, the whole queue is read one
        // buffer at a time, the overflow record last), so the time moves
        // only then, and takes effect once this buffer was handed out.
        const int64_t readAt = m_clock.now();
        int left = 0;
        if (::ioctl(fd.get(), FIONREAD, &left) == 0 && left == 0)
            m_drainedAtReadNs = readAt;
    }
    return takeEvent(readBuffer, readOffset, readLength, eventSlot, sizeof eventSlot);
}

QString FileInotifyWatcher::pathOfWatch(int wd)
{
    if (wd < 0 || !initialised)
        return QString();
    QMutexLocker locker(&mutex);
    // values() lists the paths of one descriptor newest first; the oldest
    // path is the one the directory was first watched under.
    const QStringList paths = wdPaths.values(wd);
    for (auto it = paths.crbegin(); it != paths.crend(); ++it) {
        if (names(wd, *it))
            return *it;
    }
    return QString();
}

int FileInotifyWatcher::removeWatchDescriptor(int wd)
{
    if (wd < 0 || !initialised)
        return -1;
    QMutexLocker locker(&mutex);
    // A path is kept only while it names the watched directory itself: a
    // folder made anew under the old name is another one.
    const QStringList paths = wdPaths.values(wd);
    for (const QString &path : paths) {
        if (!names(wd, path)) {
            wdPaths.remove(wd, path);
            pathWds.remove(path);
        }
    }
    if (!wdPaths.contains(wd)) {
        wdInodes.remove(wd);
        return ::inotify_rm_watch(fd.get(), wd);
    }
    return 0;
}

void FileInotifyWatcher::forgetWatch(int wd)
{
    if (wd < 0 || !initialised)
        return;
    QMutexLocker locker(&mutex);
    for (const QString &path : wdPaths.values(wd))
        pathWds.remove(path);
    wdPaths.remove(wd);
    wdInodes.remove(wd);
}

void FileInotifyWatcher::close()
{
    if (!initialised)
        return;
    QMutexLocker locker(&mutex);
    for (const int wd : wdPaths.uniqueKeys())
        ::inotify_rm_watch(fd.get(), wd);
    wdPaths.clear();
    pathWds.clear();
    wdInodes.clear();
    fd.reset();
    initialised = false;
}

} // namespace vexa::filewatcher
