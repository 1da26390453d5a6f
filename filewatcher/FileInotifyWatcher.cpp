#include "FileInotifyWatcher.h"

#include <QFile>
#include <QMutexLocker>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace vexa {

namespace {

bool isDirectory(const QString &path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

} // namespace

FileInotifyWatcher::~FileInotifyWatcher()
{
    close();
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

int FileInotifyWatcher::init()
{
    if (initialised)
        return 0;
    fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0) {
        syslog(LOG_WARNING, "FileInotifyWatcher: Failed to init inotify: %s", std::strerror(errno));
        return -1;
    }
    initialised = true;
    return 0;
}

int FileInotifyWatcher::addWatch(const QString &path, uint32_t mask)
{
    if (!initialised)
        return -1;
    QMutexLocker locker(&mutex);
    if (pathWds.contains(path))
        return 0;
    const int wd = ::inotify_add_watch(fd, QFile::encodeName(path).constData(), mask);
    if (wd < 0)
        return -1;
    wdPaths.insert(wd, path);
    pathWds.insert(path, wd);
    return 0;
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
        struct pollfd pfd = {fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, timeoutMs);
        if (ready == 0)
            return nullptr;
        const ssize_t count = ready > 0 ? ::read(fd, readBuffer, sizeof readBuffer) : -1;
        if (count <= 0) {
            readOffset = readLength = 0;
            // The caller asks again at once: an error that stays must not
            // turn that into a busy loop.
            if (errno != EINTR && errno != EAGAIN)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return nullptr;
        }
        readLength = int(count);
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
        if (isDirectory(*it))
            return *it;
    }
    return QString();
}

int FileInotifyWatcher::removeWatchDescriptor(int wd)
{
    if (wd < 0 || !initialised)
        return -1;
    QMutexLocker locker(&mutex);
    const QStringList paths = wdPaths.values(wd);
    for (const QString &path : paths) {
        if (!isDirectory(path)) {
            wdPaths.remove(wd, path);
            pathWds.remove(path);
        }
    }
    if (!wdPaths.contains(wd))
        return ::inotify_rm_watch(fd, wd);
    return 0;
}

void FileInotifyWatcher::close()
{
    if (!initialised)
        return;
    QMutexLocker locker(&mutex);
    for (const int wd : wdPaths.uniqueKeys())
        ::inotify_rm_watch(fd, wd);
    wdPaths.clear();
    pathWds.clear();
    ::close(fd);
    fd = -1;
    initialised = false;
}

} // namespace vexa
