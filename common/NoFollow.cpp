#include "NoFollow.h"

#include "UniqueFd.h"

#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace vexa::nofollow {

namespace {

// The segments of a relative path; false when one of them would leave the
// walk ("." or "..") or holds a NUL. Empty segments (a doubled or a leading
// '/') are skipped.
bool segments(const std::string &relative, std::vector<std::string> *out)
{
    if (relative.find('\0') != std::string::npos)
        return false;
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        std::string part = relative.substr(start, end - start);
        if (!part.empty()) {
            if (!isPlainName(part))
                return false;
            out->push_back(std::move(part));
        }
        start = end + 1;
    }
    return true;
}

// After a failed open of `name` in `dir`: -ELOOP when the name is a link,
// else the error the open gave.
int whyNot(int dir, const char *name, int error)
{
    struct stat status;
    if (::fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode))
        return -ELOOP;
    return -error;
}

int openSegment(int dir, const std::string &name, Make make, mode_t mode)
{
    if (make == Make::MissingFolders && ::mkdirat(dir, name.c_str(), mode) != 0 && errno != EEXIST)
        return -errno;
    const int fd = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return whyNot(dir, name.c_str(), errno);
    return fd;
}

// The handle of `name` in `dir` itself, whatever it is, links included.
int openHandle(int dir, const std::string &name, struct stat *status)
{
    UniqueFd handle(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!handle.valid())
        return -errno;
    if (::fstat(handle.get(), status) != 0)
        return -errno;
    if (S_ISLNK(status->st_mode))
        return -ELOOP;
    return handle.release();
}

std::string procPath(int fd)
{
    char path[32];
    std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    return path;
}

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// A name for a new file beside the one it will replace: hidden, short
// whatever the length of the name, and not one the container can guess.
std::string temporaryName()
{
    unsigned char random[6] = {};
    if (::getrandom(random, sizeof(random), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(random))) {
        const unsigned value = static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(::time(nullptr));
        std::memcpy(random, &value, sizeof(value));
    }
    char name[32];
    std::snprintf(name, sizeof(name), ".vexa-%02x%02x%02x%02x%02x%02x.tmp", random[0], random[1], random[2],
                  random[3], random[4], random[5]);
    return name;
}

} // namespace

bool isPlainName(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

int openTrustedFolder(const std::string &path)
{
    if (path.empty() || path.find('\0') != std::string::npos)
        return -EINVAL;
    const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
}

int openFolder(int base, const std::string &relative, Make make, mode_t mode)
{
    std::vector<std::string> names;
    if (!segments(relative, &names))
        return -EINVAL;
    UniqueFd current(::fcntl(base, F_DUPFD_CLOEXEC, 0));
    if (!current.valid())
        return -errno;
    for (const std::string &name : names) {
        const int next = openSegment(current.get(), name, make, mode);
        if (next < 0)
            return next;
        current.reset(next);
    }
    return current.release();
}

int openFile(int base, const std::string &relative)
{
    std::vector<std::string> names;
    if (!segments(relative, &names) || names.empty())
        return -EINVAL;
    const std::string name = names.back();
    names.pop_back();
    std::string folderPath;
    for (const std::string &part : names)
        folderPath += part + '/';
    UniqueFd folder(openFolder(base, folderPath));
    if (!folder.valid())
        return folder.get();

    struct stat status;
    UniqueFd handle(openHandle(folder.get(), name, &status));
    if (!handle.valid())
        return handle.get();
    if (S_ISDIR(status.st_mode))
        return -EISDIR;
    if (!S_ISREG(status.st_mode))
        return -ENXIO;
    // Opened again through the handle: the very file just looked at, reached
    // by no name the container could change in between.
    const int fd = ::open(procPath(handle.get()).c_str(), O_RDONLY | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
}

int replaceFile(int folder, const std::string &name, const std::function<int(int out)> &fill, mode_t mode)
{
    if (!isPlainName(name))
        return -EINVAL;
    std::string temporary;
    UniqueFd out;
    for (int attempt = 0; attempt < 16 && !out.valid(); ++attempt) {
        temporary = temporaryName();
        out.reset(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.valid() && errno != EEXIST)
            return -errno;
    }
    if (!out.valid())
        return -EEXIST;

    int result = fill(out.get());
    if (result == 0 && ::fchmod(out.get(), mode) != 0)
        result = -errno;
    if (result == 0 && ::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0)
        result = -errno;
    if (result != 0)
        ::unlinkat(folder, temporary.c_str(), 0);
    return result;
}

int writeFile(int folder, const std::string &name, const void *data, size_t size, mode_t mode)
{
    return replaceFile(
        folder, name,
        [data, size](int out) { return writeAll(out, static_cast<const char *>(data), size) ? 0 : -errno; }, mode);
}

int copyFile(int source, int folder, const std::string &name, mode_t mode)
{
    return replaceFile(
        folder, name,
        [source](int out) {
            char buffer[64 * 1024];
            for (;;) {
                const ssize_t got = ::read(source, buffer, sizeof(buffer));
                if (got == 0)
                    return 0;
                if (got < 0) {
                    if (errno == EINTR)
                        continue;
                    return -errno;
                }
                if (!writeAll(out, buffer, static_cast<size_t>(got)))
                    return -errno;
            }
        },
        mode);
}

int removeFile(int folder, const std::string &name)
{
    if (!isPlainName(name))
        return -EINVAL;
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT)
        return -errno;
    return 0;
}

int connectSocket(int sock, int folder, const std::string &name)
{
    if (!isPlainName(name))
        return -EINVAL;
    struct stat status;
    UniqueFd handle(openHandle(folder, name, &status));
    if (!handle.valid())
        return handle.get();
    if (!S_ISSOCK(status.st_mode))
        return -ENOTSOCK;

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = procPath(handle.get());
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    int result;
    do {
        result = ::connect(sock, reinterpret_cast<const sockaddr *>(&address), length);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : -errno;
}

int openSocket(int folder, const std::string &name, int type)
{
    UniqueFd sock(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    if (!sock.valid())
        return -errno;
    const int result = connectSocket(sock.get(), folder, name);
    if (result != 0)
        return result;
    return sock.release();
}

} // namespace vexa::nofollow
