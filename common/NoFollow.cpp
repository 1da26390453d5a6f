#include "NoFollow.h"

#include "FdIo.h"
#include "UniqueFd.h"
#include "UserIdentity.h"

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

// The handle of the socket `name` in `dir`: anything else there, a link
// included, is refused.
int openSocketHandle(int dir, const std::string &name)
{
    struct stat status;
    UniqueFd handle(openHandle(dir, name, &status));
    if (!handle.valid())
        return handle.get();
    if (!S_ISSOCK(status.st_mode))
        return -ENOTSOCK;
    return handle.release();
}

std::string procPath(int fd)
{
    char path[32];
    std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    return path;
}

// Twelve hex digits the container cannot guess.
std::string randomTag()
{
    unsigned char random[6] = {};
    if (::getrandom(random, sizeof(random), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(random))) {
        const unsigned value = static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(::time(nullptr));
        std::memcpy(random, &value, sizeof(value));
    }
    char tag[16];
    std::snprintf(tag, sizeof(tag), "%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2], random[3],
                  random[4], random[5]);
    return tag;
}

// A name for a new file beside the one it will replace: hidden, short
// whatever the length of the name, and not one the container can guess.
std::string temporaryName()
{
    return ".vexa-" + randomTag() + ".tmp";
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

    // Each step is checked before the next: a write the disk refused may
    // first show in fsync() or close(), and then the new file must not
    // replace the old one.
    int result = fill(out.get());
    if (result == 0 && ::fchmod(out.get(), mode) != 0)
        result = -errno;
    if (result == 0 && ::fsync(out.get()) != 0)
        result = -errno;
    const int closed = out.close();
    if (result == 0)
        result = closed;
    if (result == 0 && ::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0)
        result = -errno;
    if (result != 0)
        ::unlinkat(folder, temporary.c_str(), 0);
    return result;
}

int copyFile(int source, int folder, const std::string &name, mode_t mode)
{
    return replaceFile(
        folder, name, [source](int out) { return copyAll(source, out); }, mode);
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
    const UniqueFd handle(openSocketHandle(folder, name));
    if (!handle.valid())
        return handle.get();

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

int openSocketFolder(const std::string &path, Make make, mode_t mode)
{
    static const std::string kContainerRoot = "/var/lib/vexa";
    std::string folder = path.empty() ? UserIdentity::containerSocketsPath().toStdString() : path;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    std::string trusted;
    std::string walked;
    if (folder.compare(0, kContainerRoot.size() + 1, kContainerRoot + "/") == 0) {
        trusted = kContainerRoot;
        walked = folder.substr(kContainerRoot.size() + 1);
    } else {
        const size_t slash = folder.rfind('/');
        if (slash == std::string::npos || slash + 1 == folder.size())
            return -EINVAL;
        trusted = slash == 0 ? std::string("/") : folder.substr(0, slash);
        walked = folder.substr(slash + 1);
    }
    UniqueFd base(openTrustedFolder(trusted));
    if (!base.valid())
        return base.error();
    return openFolder(base.get(), walked, make, mode);
}

namespace {

// Whether a live socket is bound to the socket `name` in `folder`: one the
// kernel's table lists under the folder's path (a socket bound by its path),
// or one that takes a connection through a handle on the name (a socket
// published by listenSocket(), which the table lists under the handle's path
// and the name it was bound at before its move). Anything but a plain
// refusal counts as live, so that a socket in use is never removed.
bool socketInUse(int folder, const std::string &name)
{
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", folder);
    char where[4096];
    const ssize_t length = ::readlink(link, where, sizeof(where) - 1);
    if (length > 0 && unixsocket::isBoundByLiveSocket(std::string(where, static_cast<size_t>(length)) + "/" + name))
        return true;
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!probe.valid())
        return true;
    const int result = connectSocket(probe.get(), folder, name);
    return result != -ECONNREFUSED && result != -ENOENT;
}

} // namespace

int removeStaleSocket(int folder, const std::string &name, unixsocket::Stale rule)
{
    struct stat status;
    if (rule == unixsocket::Stale::Leave || ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISSOCK(status.st_mode))
        return 0;
    if (rule == unixsocket::Stale::RemoveUnusedSocket && socketInUse(folder, name))
        return -EADDRINUSE;
    return ::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : -errno;
}

const char *listenStepName(ListenStep step)
{
    switch (step) {
    case ListenStep::Address:
        return "endpoint";
    case ListenStep::Open:
        return "open";
    case ListenStep::Listen:
        return "listen";
    case ListenStep::Mode:
        return "chmod";
    case ListenStep::Folder:
        return "socket folder";
    case ListenStep::Stale:
    case ListenStep::Bind:
        break;
    }
    return "bind";
}

namespace {

// The name a socket is bound at before it is moved to `name`: hidden, not
// one the container can guess, and ending in the socket's name, so the bound
// address (which stays the socket's address after the move, and which ss and
// lsof show) still says which socket it is. Where that would not fit an
// address, the short name of a temporary file.
std::string temporarySocketName(int folder, const std::string &name, sockaddr_un *address, socklen_t *length)
{
    std::string temporary = "." + randomTag() + "." + name;
    if (unixsocket::makeAddress((procPath(folder) + "/" + temporary).c_str(), address, length) != 0) {
        temporary = temporaryName();
        unixsocket::makeAddress((procPath(folder) + "/" + temporary).c_str(), address, length);
    }
    return temporary;
}

} // namespace

UniqueFd listenSocket(int folder, const std::string &name, unixsocket::Stale rule, mode_t mode, int backlog,
                      ListenStep *failedAt)
{
    ListenStep ignored;
    ListenStep &step = failedAt ? *failedAt : ignored;
    step = ListenStep::Address;
    if (!isPlainName(name))
        return UniqueFd(-EINVAL);
    UniqueFd container;
    if (folder == kContainerSocketFolder) {
        step = ListenStep::Folder;
        container.reset(openSocketFolder());
        if (!container.valid())
            return container;
        folder = container.get();
    }
    // Names are bounded as when sockets were bound at their names: the
    // folder's handle and the name fit an address.
    step = ListenStep::Address;
    sockaddr_un address;
    socklen_t length = 0;
    if (const int error = unixsocket::makeAddress((procPath(folder) + "/" + name).c_str(), &address, &length))
        return UniqueFd(error);
    step = ListenStep::Stale;
    if (const int error = removeStaleSocket(folder, name, rule))
        return UniqueFd(error);

    step = ListenStep::Open;
    UniqueFd sock = unixsocket::openSocket(SOCK_STREAM);
    if (!sock.valid())
        return sock;

    // A bind makes the socket's file at the umask's mode, and it refuses
    // connections until the socket listens. So the socket is bound at a
    // temporary name, listens, takes its mode and only then is moved to its
    // name: whoever finds the name finds it listening with its mode.
    step = ListenStep::Bind;
    std::string temporary;
    int bound = -EADDRINUSE;
    for (int attempt = 0; attempt < 16 && bound == -EADDRINUSE; ++attempt) {
        temporary = temporarySocketName(folder, name, &address, &length);
        bound = ::bind(sock.get(), reinterpret_cast<const sockaddr *>(&address), length) == 0 ? 0 : -errno;
    }
    if (bound != 0)
        return UniqueFd(bound);
    const auto published = [&]() -> int {
        step = ListenStep::Listen;
        if (const int error = unixsocket::listenSocket(sock.get(), backlog))
            return error;

        // fchmod() does not reach the file of a socket: its mode is set
        // through a handle on the name, checked to be a socket.
        step = ListenStep::Mode;
        const UniqueFd handle(openSocketHandle(folder, temporary));
        if (!handle.valid())
            return handle.get();
        if (::chmod(procPath(handle.get()).c_str(), mode) != 0)
            return -errno;

        // Never over what stands at the name: the stale-file rule has
        // removed what it may, anything else stays and the name is in use.
        step = ListenStep::Bind;
        if (::renameat2(folder, temporary.c_str(), folder, name.c_str(), RENAME_NOREPLACE) != 0)
            return errno == EEXIST ? -EADDRINUSE : -errno;
        return 0;
    }();
    if (published != 0) {
        ::unlinkat(folder, temporary.c_str(), 0);
        return UniqueFd(published);
    }
    return sock;
}

} // namespace vexa::nofollow
