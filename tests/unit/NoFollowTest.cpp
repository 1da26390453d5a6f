// Walking, reading, writing and connecting in a folder a stranger writes:
// each case plants something there and shows what the walk makes of it, and
// that nothing outside the folder is touched.

#include "FdIo.h"
#include "FileChecks.h"
#include "NoFollow.h"
#include "UniqueFd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace nf = vexa::nofollow;
namespace us = vexa::unixsocket;
using vexa::UniqueFd;

namespace {

// The file `name` in `folder`, written whole through replaceFile().
int writeFile(int folder, const std::string &name, const std::string &text, mode_t mode)
{
    // Returns replaceFile's result: 0, or minus errno. The lambda writes the whole text into the
    // descriptor replaceFile gives it.
    return nf::replaceFile(
        folder, name, [&text](int out) { return vexa::writeAll(out, text.data(), text.size()); }, mode);
}

// A stream socket connected to `name` in `folder` by connectSocket(): the
// descriptor or minus errno.
int openSocket(int folder, const std::string &name)
{
    // openSocket gives a descriptor or minus errno, so releasing an invalid one passes its error
    // through unchanged.
    UniqueFd sock(us::openSocket(SOCK_STREAM));
    if (!sock.valid())
        return sock.release();
    const int result = nf::connectSocket(sock.get(), folder, name);
    // On success the descriptor goes to the caller. Otherwise connectSocket's negative result is
    // returned and the socket closes here.
    return result != 0 ? result : sock.release();
}

std::string readAll(int fd)
{
    std::string out;
    char buffer[4096];
    // Reads until end of file. A read error ends the text early without being reported.
    for (ssize_t got; (got = ::read(fd, buffer, sizeof(buffer))) > 0;)
        out.append(buffer, static_cast<size_t>(got));
    return out;
}

std::string readPath(const std::string &path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // On failure gives "<unreadable>", which no case expects as file contents.
    return fd.valid() ? readAll(fd.get()) : "<unreadable>";
}

void writePath(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    ASSERT_TRUE(fd.valid()) << path;
    // Opens the path plainly, following links; it is only used to set up the tree.
    ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// The names in a folder, sorted.
std::vector<std::string> namesIn(const std::string &path)
{
    // An empty list when the folder cannot be opened.
    std::vector<std::string> names;
    if (DIR *folder = ::opendir(path.c_str())) {
        while (const dirent *entry = ::readdir(folder))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
        ::closedir(folder);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A listening Unix socket at a path; tells whether anyone connected.
class Listener
{
public:
    // Non-blocking, so reached() answers at once instead of waiting for a peer.
    explicit Listener(const std::string &path)
        : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // A path longer than sun_path is cut to fit, leaving the final byte zero.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(m_fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0) << path;
        EXPECT_EQ(::listen(m_fd.get(), 4), 0);
    }
    // Takes one waiting connection if there is one. With nobody waiting, accept4 fails at once and
    // this gives false.
    bool reached()
    {
        UniqueFd peer(::accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return peer.valid();
    }

private:
    UniqueFd m_fd;
};

// A temporary tree: "trusted/" is the folder we trust, the stranger's
// folders below it; "outside/" holds the user's files a trap points at.
class Tree : public testing::Test
{
public:
    void SetUp() override
    {
        // mkdtemp fills in the Xs in place, so pattern then holds the new folder's path.
        char pattern[] = "/tmp/nofollow-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        // The outside tree mirrors data/local/tmp, so a link planted in the trusted tree lands on
        // a matching folder that holds a victim.
        for (const char *folder : {"/trusted", "/trusted/data", "/trusted/data/local", "/trusted/data/local/tmp",
                                   "/outside", "/outside/local", "/outside/local/tmp"})
            ASSERT_EQ(::mkdir((m_root + folder).c_str(), 0755), 0);
        writePath(outside("victim"), "the user's own\n", 0600);
        writePath(outside("local/tmp/victim"), "the user's own\n", 0600);
        // The handle every walk starts from; all planted links lie below it.
        m_base.reset(nf::openTrustedFolder(trusted("")));
        ASSERT_TRUE(m_base.valid());
    }
    void TearDown() override
    {
        // rm -rf removes links themselves and does not descend through them into outside/.
        const std::string command = "rm -rf '" + m_root + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    std::string trusted(const std::string &relative) const { return m_root + "/trusted/" + relative; }
    std::string outside(const std::string &relative) const { return m_root + "/outside/" + relative; }
    // Replaces what stands at the trusted path with a link to target.
    void plantLink(const std::string &relative, const std::string &target)
    {
        // Whatever stands there, folder included, is removed first; that result goes unchecked
        // because the path may not exist.
        const std::string at = trusted(relative);
        std::system(("rm -rf '" + at + "'").c_str());
        ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
    }
    // Checks the victims' contents and the first one's mode; a write through a link would change
    // them.
    bool victimsUntouched() const
    {
        return readPath(outside("victim")) == "the user's own\n" && modeOf(outside("victim")) == 0600 &&
               readPath(outside("local/tmp/victim")) == "the user's own\n";
    }

    std::string m_root;
    UniqueFd m_base;
};

// -- the walk ----------------------------------------------------------------

struct WalkCase
{
    const char *name;
    // Run before the walk to plant a link or a file; null plants nothing.
    std::function<void(Tree *)> plant;
    const char *relative;
    // Whether the walk creates folders that are missing.
    nf::Make make;
    int expected; // 0: a folder; else minus errno
};

// A link anywhere on the path gives -ELOOP, even one pointing inside the tree or at nothing. A
// file in the way gives -ENOTDIR, and a "." or ".." segment gives -EINVAL. Repeated, leading and
// trailing slashes are taken as one, and an empty path opens the base itself.
const WalkCase kWalkCases[] = {
    {"plain_folders", nullptr, "data/local/tmp", nf::Make::Nothing, 0},
    {"doubled_slashes_are_one", nullptr, "/data//local/tmp/", nf::Make::Nothing, 0},
    {"nothing_is_the_base_itself", nullptr, "", nf::Make::Nothing, 0},
    {"missing", nullptr, "data/local/icons", nf::Make::Nothing, -ENOENT},
    {"missing_folders_made", nullptr, "data/local/icons/a/b", nf::Make::MissingFolders, 0},
    {"link_at_the_last_segment", [](Tree *t) { t->plantLink("data/local/tmp", t->outside("local/tmp")); },
     "data/local/tmp", nf::Make::Nothing, -ELOOP},
    {"link_in_the_middle", [](Tree *t) { t->plantLink("data/local", t->outside("local")); }, "data/local/tmp",
     nf::Make::Nothing, -ELOOP},
    {"link_at_the_first_segment", [](Tree *t) { t->plantLink("data", t->outside("")); }, "data/local/tmp",
     nf::Make::Nothing, -ELOOP},
    {"relative_link_inside_the_tree", [](Tree *t) { t->plantLink("data/local/tmp", "../local"); },
     "data/local/tmp", nf::Make::Nothing, -ELOOP},
    {"dangling_link_not_made_a_folder", [](Tree *t) { t->plantLink("data/local/tmp", t->outside("new")); },
     "data/local/tmp", nf::Make::MissingFolders, -ELOOP},
    {"a_file_in_the_way", [](Tree *t) { writePath(t->trusted("data/local/icons"), "x"); }, "data/local/icons",
     nf::Make::Nothing, -ENOTDIR},
    {"dot_dot_leaves_the_folder", nullptr, "data/../../outside", nf::Make::Nothing, -EINVAL},
    {"dot", nullptr, "data/./local", nf::Make::Nothing, -EINVAL},
};

class FolderWalk : public Tree, public testing::WithParamInterface<WalkCase>
{
};

TEST_P(FolderWalk, NeverGoesThroughALink)
{
    const WalkCase &c = GetParam();
    if (c.plant)
        c.plant(this);
    // One UniqueFd holds either the descriptor or minus errno, so get() is compared with the
    // expected error.
    UniqueFd folder(nf::openFolder(m_base.get(), c.relative, c.make));
    if (c.expected == 0) {
        ASSERT_TRUE(folder.valid()) << std::strerror(-folder.get());
        struct stat status;
        ASSERT_EQ(::fstat(folder.get(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        // Each folder handle is opened close-on-exec.
        EXPECT_NE(::fcntl(folder.get(), F_GETFD) & FD_CLOEXEC, 0);
    } else {
        EXPECT_EQ(folder.get(), c.expected) << std::strerror(-folder.get());
    }
    // Nothing was made outside the trusted folder.
    EXPECT_NE(::access(outside("new").c_str(), F_OK), 0);
    EXPECT_TRUE(victimsUntouched());
}

INSTANTIATE_TEST_SUITE_P(Cases, FolderWalk, testing::ValuesIn(kWalkCases),
                         [](const testing::TestParamInfo<WalkCase> &info) { return std::string(info.param.name); });

TEST_F(Tree, MadeFoldersTakeTheModeGiven)
{
    ::umask(022);
    // With umask 022, the 0700 asked for survives unchanged.
    UniqueFd folder(nf::openFolder(m_base.get(), "data/local/icons", nf::Make::MissingFolders, 0700));
    ASSERT_TRUE(folder.valid());
    EXPECT_EQ(modeOf(trusted("data/local/icons")), 0700u);
    EXPECT_EQ(modeOf(trusted("data/local")), 0755u); // already there: left as it was
}

// -- reading -------------------------------------------------------------------

struct ReadCase
{
    const char *name;
    std::function<void(Tree *)> plant; // at data/local/tmp/icon.png
    int expected;                      // 0: the icon's bytes are read
};

// Only a regular file reached without links is opened. A fifo or a socket gives -ENXIO, a folder
// -EISDIR, and a link at the name or on the way -ELOOP. In the folder case on the way, the victim
// is renamed to icon.png outside, so following the link would find a readable icon. The socket
// case's Listener closes at once, but its bound file stays.
const ReadCase kReadCases[] = {
    {"regular_file", [](Tree *t) { writePath(t->trusted("data/local/tmp/icon.png"), "PNG"); }, 0},
    {"missing", nullptr, -ENOENT},
    {"link_at_the_name", [](Tree *t) { t->plantLink("data/local/tmp/icon.png", t->outside("victim")); }, -ELOOP},
    {"link_at_a_folder_on_the_way",
     [](Tree *t) {
         ::rename(t->outside("local/tmp/victim").c_str(), t->outside("local/tmp/icon.png").c_str());
         t->plantLink("data/local/tmp", t->outside("local/tmp"));
     },
     -ELOOP},
    {"pipe_is_not_opened", [](Tree *t) { ASSERT_EQ(::mkfifo(t->trusted("data/local/tmp/icon.png").c_str(), 0644), 0); },
     -ENXIO},
    {"folder", [](Tree *t) { ASSERT_EQ(::mkdir(t->trusted("data/local/tmp/icon.png").c_str(), 0755), 0); }, -EISDIR},
    {"socket", [](Tree *t) { Listener planted(t->trusted("data/local/tmp/icon.png")); }, -ENXIO},
};

class FileRead : public Tree, public testing::WithParamInterface<ReadCase>
{
};

TEST_P(FileRead, OnlyARegularFileReachedWithoutLinks)
{
    const ReadCase &c = GetParam();
    if (c.plant)
        c.plant(this);
    // A pipe would block here, were it opened.
    UniqueFd file(nf::openFile(m_base.get(), "data/local/tmp/icon.png"));
    if (c.expected == 0) {
        ASSERT_TRUE(file.valid()) << std::strerror(-file.get());
        EXPECT_EQ(readAll(file.get()), "PNG");
        // Each file is opened close-on-exec.
        EXPECT_NE(::fcntl(file.get(), F_GETFD) & FD_CLOEXEC, 0);
    } else {
        EXPECT_EQ(file.get(), c.expected) << std::strerror(-file.get());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FileRead, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

TEST_F(Tree, ReadRefusesNamesThatLeaveTheFolder)
{
    // An empty name, a trailing "..", a climbing path and a trailing "." all give -EINVAL.
    for (const char *relative : {"", "data/..", "../outside/victim", "data/local/tmp/."})
        EXPECT_EQ(nf::openFile(m_base.get(), relative), -EINVAL) << relative;
}

// -- writing -------------------------------------------------------------------

struct WriteCase
{
    const char *name;
    std::function<void(Tree *)> plant; // at data/local/tmp/a.apk
};

// old_file_replaced starts with longer text at mode 0666, so a write that kept the old tail or
// mode would show. In each link case the link must end up replaced by a file, with nothing written
// through it.
const WriteCase kWriteCases[] = {
    {"new_name", nullptr},
    {"old_file_replaced", [](Tree *t) { writePath(t->trusted("data/local/tmp/a.apk"), "old and longer", 0666); }},
    {"link_to_a_file_of_the_user", [](Tree *t) { t->plantLink("data/local/tmp/a.apk", t->outside("victim")); }},
    {"dangling_link", [](Tree *t) { t->plantLink("data/local/tmp/a.apk", t->outside("created")); }},
    {"link_to_the_users_folder", [](Tree *t) { t->plantLink("data/local/tmp/a.apk", t->outside("")); }},
};

class FileWrite : public Tree, public testing::WithParamInterface<WriteCase>
{
};

TEST_P(FileWrite, ReplacesWhatStandsAtTheNameNeverWritesThroughIt)
{
    const WriteCase &c = GetParam();
    if (c.plant)
        c.plant(this);
    UniqueFd folder(nf::openFolder(m_base.get(), "data/local/tmp"));
    ASSERT_TRUE(folder.valid());
    ::umask(022);
    // With umask 022, the mode asked for comes out as exactly 0640.
    ASSERT_EQ(writeFile(folder.get(), "a.apk", "package", 0640), 0);

    EXPECT_EQ(readPath(trusted("data/local/tmp/a.apk")), "package");
    struct stat status;
    // lstat, so a link left at the name would show as a link and not as the file.
    ASSERT_EQ(::lstat(trusted("data/local/tmp/a.apk").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_TRUE(victimsUntouched());
    EXPECT_NE(::access(outside("created").c_str(), F_OK), 0);
    // a.apk would appear here if the write had followed the link to the user's folder.
    EXPECT_NE(::access(outside("a.apk").c_str(), F_OK), 0);
    // No temporary file is left beside it.
    EXPECT_EQ(std::system(("test \"$(ls -A '" + trusted("data/local/tmp") + "')\" = a.apk").c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileWrite, testing::ValuesIn(kWriteCases),
                         [](const testing::TestParamInfo<WriteCase> &info) { return std::string(info.param.name); });

TEST_F(Tree, AFailedWriteLeavesTheOldFileAndNoTemporary)
{
    writePath(trusted("data/local/tmp/a.apk"), "old");
    UniqueFd folder(nf::openFolder(m_base.get(), "data/local/tmp"));
    ASSERT_TRUE(folder.valid());
    // The writer leaves half its data and returns -EIO. replaceFile passes that result back, keeps
    // the old a.apk and removes its temporary file.
    const int result = nf::replaceFile(
        folder.get(), "a.apk",
        [](int out) {
            (void)::write(out, "half", 4);
            return -EIO;
        },
        0644);
    EXPECT_EQ(result, -EIO);
    EXPECT_EQ(readPath(trusted("data/local/tmp/a.apk")), "old");
    EXPECT_EQ(std::system(("test \"$(ls -A '" + trusted("data/local/tmp") + "')\" = a.apk").c_str()), 0);
}

TEST_F(Tree, AFolderAtTheNameIsNotReplaced)
{
    ASSERT_EQ(::mkdir(trusted("data/local/tmp/a.apk").c_str(), 0755), 0);
    UniqueFd folder(nf::openFolder(m_base.get(), "data/local/tmp"));
    // A folder at the name fails with some negative errno and stays the folder's only entry.
    EXPECT_LT(writeFile(folder.get(), "a.apk", "x", 0644), 0);
    EXPECT_EQ(std::system(("test \"$(ls -A '" + trusted("data/local/tmp") + "')\" = a.apk").c_str()), 0);
}

TEST_F(Tree, CopyTakesEverythingTheSourceHolds)
{
    // 200000 varied bytes, so a copy that stops short or repeats a block fails the comparison.
    std::string big;
    for (int i = 0; i < 200000; ++i)
        big += static_cast<char>(i * 7);
    writePath(outside("source"), big);
    UniqueFd source(::open(outside("source").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd folder(nf::openFolder(m_base.get(), "data/local/tmp"));
    // The source descriptor is opened plainly outside the tree; only the destination goes through
    // the trusted folder handle.
    ASSERT_EQ(nf::copyFile(source.get(), folder.get(), "a.apk", 0644), 0);
    EXPECT_EQ(readPath(trusted("data/local/tmp/a.apk")), big);
}

TEST_F(Tree, NamesThatLeaveTheFolderAreRefused)
{
    UniqueFd folder(nf::openFolder(m_base.get(), "data/local/tmp"));
    // A name must be a single entry: empty, ".", ".." and any name with a slash give -EINVAL for
    // both writing and removing.
    for (const char *name : {"", ".", "..", "../a.apk", "sub/a.apk"}) {
        EXPECT_EQ(writeFile(folder.get(), name, "x", 0644), -EINVAL) << name;
        EXPECT_EQ(nf::removeFile(folder.get(), name), -EINVAL) << name;
    }
}

TEST_F(Tree, RemoveTakesTheLinkNotItsTarget)
{
    plantLink("data/local/tmp/a.apk", outside("victim"));
    UniqueFd folder(nf::openFolder(m_base.get(), "data/local/tmp"));
    // Unlinks the link itself; the victim it points at stays.
    EXPECT_EQ(nf::removeFile(folder.get(), "a.apk"), 0);
    EXPECT_EQ(nf::removeFile(folder.get(), "a.apk"), 0); // nothing left: no failure
    EXPECT_NE(::access(trusted("data/local/tmp/a.apk").c_str(), F_OK), 0);
    EXPECT_TRUE(victimsUntouched());
}

// -- connecting ----------------------------------------------------------------

struct SocketCase
{
    const char *name;
    const char *socketName;
    std::function<void(Tree *)> plant; // in data/local/tmp, given a listener outside
    int expected;                      // 0: connected to the socket in the folder
};

// The listener at display exists in every case. The plants swap it for a link to the outside bus,
// a file or a folder. A non-socket gives -ENOTSOCK, a link -ELOOP, and a name with a slash
// -EINVAL.
const SocketCase kSocketCases[] = {
    {"socket_in_the_folder", "display", nullptr, 0},
    {"link_to_a_socket_outside", "display",
     [](Tree *t) {
         ::unlink(t->trusted("data/local/tmp/display").c_str());
         ASSERT_EQ(::symlink(t->outside("bus").c_str(), t->trusted("data/local/tmp/display").c_str()), 0);
     },
     -ELOOP},
    {"regular_file", "display",
     [](Tree *t) {
         ::unlink(t->trusted("data/local/tmp/display").c_str());
         writePath(t->trusted("data/local/tmp/display"), "x");
     },
     -ENOTSOCK},
    {"folder", "display",
     [](Tree *t) {
         ::unlink(t->trusted("data/local/tmp/display").c_str());
         ASSERT_EQ(::mkdir(t->trusted("data/local/tmp/display").c_str(), 0755), 0);
     },
     -ENOTSOCK},
    {"missing", "gone", nullptr, -ENOENT},
    {"name_that_climbs_out", "../../../../outside/bus", nullptr, -EINVAL},
    {"name_with_a_folder", "sub/display", nullptr, -EINVAL},
};

class SocketConnect : public Tree, public testing::WithParamInterface<SocketCase>
{
};

TEST_P(SocketConnect, OnlyASocketLyingInTheFolder)
{
    const SocketCase &c = GetParam();
    // Both listeners are bound before the plant, so a followed link would reach a live bus
    // outside.
    Listener inside(trusted("data/local/tmp/display"));
    Listener bus(outside("bus"));
    if (c.plant)
        c.plant(this);
    UniqueFd folder(nf::openFolder(m_base.get(), "data/local/tmp"));
    ASSERT_TRUE(folder.valid());

    UniqueFd sock(openSocket(folder.get(), c.socketName));
    if (c.expected == 0) {
        ASSERT_TRUE(sock.valid()) << std::strerror(-sock.get());
        EXPECT_NE(::fcntl(sock.get(), F_GETFD) & FD_CLOEXEC, 0);
        // The connection must have landed on the listener inside the folder.
        EXPECT_TRUE(inside.reached());
    } else {
        EXPECT_EQ(sock.get(), c.expected) << std::strerror(-sock.get());
    }
    // No case may reach the socket outside the folder.
    EXPECT_FALSE(bus.reached());
}

INSTANTIATE_TEST_SUITE_P(Cases, SocketConnect, testing::ValuesIn(kSocketCases),
                         [](const testing::TestParamInfo<SocketCase> &info) { return std::string(info.param.name); });

// -- publishing -----------------------------------------------------------------

// "trusted/vexa/sockets" stands for the container's socket folder: the
// container may change everything below "trusted/vexa". The user's own
// "outside/vexa_camera" is what a planted link aims at.
struct PublishCase
{
    const char *name;
    std::function<void(Tree *)> plant;
    const char *socketName;
    // What listenSocket does with whatever already stands at the name.
    us::Stale rule;
    int expected; // 0: listening, published; else minus errno
};

// A socket bound at `path` and left without a listener, as a program that
// ended leaves it.
void leaveSocket(const std::string &path)
{
    // The descriptor closes on return without ever listening, leaving a bound file with no
    // listener.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0) << path;
}

// RemoveUnusedSocket and RemoveSocket both replace a socket nobody listens on, while Leave keeps
// it and fails with -EADDRINUSE. A link, file or folder at the name is never replaced. A sockets
// folder that is itself a link fails with -ELOOP when opened. A name with a slash gives -EINVAL,
// and one too long for an address gives -ENAMETOOLONG.
const PublishCase kPublishCases[] = {
    {"nothing_there", nullptr, "vexa_camera", us::Stale::RemoveUnusedSocket, 0},
    {"leftover_socket_replaced", [](Tree *t) { leaveSocket(t->trusted("vexa/sockets/vexa_camera")); },
     "vexa_camera", us::Stale::RemoveUnusedSocket, 0},
    {"leftover_socket_removed_by_the_socket_rule",
     [](Tree *t) { leaveSocket(t->trusted("vexa/sockets/vexa_camera")); }, "vexa_camera", us::Stale::RemoveSocket,
     0},
    {"leftover_socket_left_by_its_rule", [](Tree *t) { leaveSocket(t->trusted("vexa/sockets/vexa_camera")); },
     "vexa_camera", us::Stale::Leave, -EADDRINUSE},
    {"sockets_a_link_to_the_users_folder",
     [](Tree *t) { t->plantLink("vexa/sockets", t->outside("")); }, "vexa_camera",
     us::Stale::RemoveSocket, -ELOOP},
    {"link_at_the_name", [](Tree *t) {
         ASSERT_EQ(::symlink(t->outside("vexa_camera").c_str(), t->trusted("vexa/sockets/vexa_camera").c_str()), 0);
     },
     "vexa_camera", us::Stale::RemoveSocket, -EADDRINUSE},
    {"regular_file_at_the_name", [](Tree *t) { writePath(t->trusted("vexa/sockets/vexa_camera"), "the container's"); },
     "vexa_camera", us::Stale::RemoveSocket, -EADDRINUSE},
    {"folder_at_the_name", [](Tree *t) { ASSERT_EQ(::mkdir(t->trusted("vexa/sockets/vexa_camera").c_str(), 0755), 0); },
     "vexa_camera", us::Stale::RemoveSocket, -EADDRINUSE},
    {"name_that_climbs_out", nullptr, "../../outside/vexa_camera", us::Stale::RemoveSocket, -EINVAL},
    {"name_too_long_for_an_address", nullptr, "vexa_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     us::Stale::RemoveSocket, -ENAMETOOLONG},
};

class SocketPublish : public Tree, public testing::WithParamInterface<PublishCase>
{
};

TEST_P(SocketPublish, ListensOnlyInTheFolderAndTouchesNothingElse)
{
    const PublishCase &c = GetParam();
    ASSERT_EQ(::mkdir(trusted("vexa").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(trusted("vexa/sockets").c_str(), 0755), 0);
    writePath(outside("vexa_camera"), "the user's own\n", 0600);
    if (c.plant)
        c.plant(this);
    // The names check below reads a before of 0 as nothing planted at the name.
    const mode_t before = typeAndModeOf(trusted("vexa/sockets/vexa_camera"));

    UniqueFd folder(nf::openSocketFolder(trusted("vexa/sockets")));
    // Either step gives a UniqueFd holding a descriptor or minus errno, so error() is compared
    // whichever step failed.
    UniqueFd listener = folder.valid() ? nf::listenSocket(folder.get(), c.socketName, c.rule, 0666, 4)
                                       : UniqueFd(folder.error());
    EXPECT_EQ(listener.error(), c.expected) << std::strerror(-listener.error());
    if (c.expected == 0) {
        EXPECT_TRUE(closeOnExec(listener.get()));
        EXPECT_EQ(typeAndModeOf(trusted("vexa/sockets/vexa_camera")), S_IFSOCK | 0666);
        UniqueFd peer(openSocket(folder.get(), "vexa_camera"));
        EXPECT_TRUE(peer.valid()) << std::strerror(-peer.get());
        EXPECT_TRUE(vexa::unixsocket::acceptPeer(listener.get()).valid());
    } else if (c.expected != -ELOOP) {
        EXPECT_EQ(typeAndModeOf(trusted("vexa/sockets/vexa_camera")), before); // left as it was
    }
    if (c.expected != -ELOOP) { // nothing else made or left in the folder
        // Only vexa_camera may stay, made on success or planted before; otherwise nothing, so no
        // temporary name is left.
        EXPECT_EQ(namesIn(trusted("vexa/sockets")),
                  c.expected == 0 || before != 0 ? std::vector<std::string>{"vexa_camera"} : std::vector<std::string>{});
    }
    EXPECT_EQ(readPath(outside("vexa_camera")), "the user's own\n");
    EXPECT_EQ(typeAndModeOf(outside("vexa_camera")), S_IFREG | 0600);
    EXPECT_TRUE(victimsUntouched());
}

INSTANTIATE_TEST_SUITE_P(Cases, SocketPublish, testing::ValuesIn(kPublishCases),
                         [](const testing::TestParamInfo<PublishCase> &info) { return std::string(info.param.name); });

TEST_F(Tree, ALiveSocketIsNeverRemovedWhicheverWayItWasBound)
{
    ASSERT_EQ(::mkdir(trusted("sockets").c_str(), 0755), 0);
    UniqueFd folder(nf::openSocketFolder(trusted("sockets")));
    ASSERT_TRUE(folder.valid());
    // One bound by its path, one through its folder's handle (which the
    // kernel's table lists under the handle's path).
    Listener byPath(trusted("sockets/vexa_sensors"));
    UniqueFd byHandle = nf::listenSocket(folder.get(), "vexa_gps", us::Stale::RemoveUnusedSocket, 0666, 4);
    ASSERT_TRUE(byHandle.valid());
    for (const char *name : {"vexa_sensors", "vexa_gps"}) {
        // Both live sockets refuse a new publish with -EADDRINUSE, even under RemoveUnusedSocket,
        // and still take connections.
        EXPECT_EQ(nf::listenSocket(folder.get(), name, us::Stale::RemoveUnusedSocket, 0666, 4).error(), -EADDRINUSE)
            << name;
        UniqueFd peer(openSocket(folder.get(), name));
        EXPECT_TRUE(peer.valid()) << name << ": " << std::strerror(-peer.get());
    }
}

// A name is published whatever its length, as long as the folder's handle
// and the name fit an address; the longest one still leaves no other file.
TEST_F(Tree, TheLongestNameThatFitsIsPublished)
{
    ASSERT_EQ(::mkdir(trusted("sockets").c_str(), 0755), 0);
    UniqueFd folder(nf::openSocketFolder(trusted("sockets")));
    ASSERT_TRUE(folder.valid());
    // The room left for a name is kMaxPathLength minus the "/proc/self/fd/N/" prefix for the
    // folder's descriptor. For descriptor 5, the prefix "/proc/self/fd/5/" takes 16 characters.
    const size_t room = us::kMaxPathLength - ("/proc/self/fd/" + std::to_string(folder.get()) + "/").size();
    const std::string longest(room, 'a');

    UniqueFd listener = nf::listenSocket(folder.get(), longest, us::Stale::RemoveSocket, 0666, 4);
    ASSERT_TRUE(listener.valid()) << std::strerror(-listener.error());
    EXPECT_EQ(typeAndModeOf(trusted("sockets/" + longest)), S_IFSOCK | 0666);
    UniqueFd peer(openSocket(folder.get(), longest));
    EXPECT_TRUE(peer.valid()) << std::strerror(-peer.get());
    // One character more gives -ENAMETOOLONG and leaves no file behind.
    EXPECT_EQ(nf::listenSocket(folder.get(), longest + "a", us::Stale::RemoveSocket, 0666, 4).error(), -ENAMETOOLONG);
    EXPECT_EQ(namesIn(trusted("sockets")), std::vector<std::string>{longest});
}

// A peer of the container's side that watches the socket folder and tries
// the name the very moment it appears there, as a client waiting for the
// socket does: what it saw (type and mode) and what its connect gave.
class NameWatcher
{
public:
    struct Sight
    {
        mode_t typeAndMode;
        int connectError; // 0 or errno
    };

    // m_told carries each Sight from the watcher thread to next() through m_sights, and m_stop
    // wakes the thread through m_stopRead to end it. The watch covers creation and renames into
    // the folder. It is added before the thread starts, so no appearance is missed.
    NameWatcher(const std::string &folder, const std::string &name)
        : m_path(folder + "/" + name), m_name(name), m_inotify(::inotify_init1(IN_CLOEXEC))
    {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        m_sights.reset(fds[0]);
        m_told.reset(fds[1]);
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        m_stopRead.reset(fds[0]);
        m_stop.reset(fds[1]);
        EXPECT_GE(::inotify_add_watch(m_inotify.get(), folder.c_str(), IN_CREATE | IN_MOVED_TO), 0);
        m_thread = std::thread([this] { run(); });
    }
    // The byte on the stop pipe wakes the thread's poll, so join returns.
    ~NameWatcher()
    {
        (void)::write(m_stop.get(), "x", 1);
        m_thread.join();
    }

    // The next appearance of the name; false when none came within 5 s.
    bool next(Sight *sight)
    {
        // Waits up to 5000 ms. A Sight is small enough that its single write to the pipe arrives
        // whole, so one read takes it whole.
        pollfd ready{m_sights.get(), POLLIN, 0};
        return ::poll(&ready, 1, 5000) == 1 &&
               ::read(m_sights.get(), sight, sizeof(*sight)) == static_cast<ssize_t>(sizeof(*sight));
    }

private:
    void run()
    {
        // Aligned for inotify_event, so the events can be read in place.
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            pollfd ready[2] = {{m_inotify.get(), POLLIN, 0}, {m_stopRead.get(), POLLIN, 0}};
            // Ends on a poll error or on any activity on the stop pipe.
            if (::poll(ready, 2, -1) < 0 || ready[1].revents != 0)
                return;
            const ssize_t got = ::read(m_inotify.get(), buffer, sizeof(buffer));
            for (ssize_t at = 0; at < got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                // Each event is the fixed header plus len bytes of name and padding; adding both
                // reaches the next event.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                // An event with len 0 has no name; only the watched name is looked at.
                if (event->len != 0 && m_name == event->name)
                    tell(look());
            }
        }
    }
    Sight look() const
    {
        Sight sight{typeAndModeOf(m_path), 0};
        UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, m_path.c_str(), sizeof(address.sun_path) - 1);
        // Connects the moment the name appears; a socket bound but not yet listening refuses, and
        // its errno is kept.
        if (::connect(peer.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
            sight.connectError = errno;
        return sight;
    }
    void tell(const Sight &sight) { (void)::write(m_told.get(), &sight, sizeof(sight)); }

    const std::string m_path;
    const std::string m_name;
    UniqueFd m_inotify;
    UniqueFd m_sights, m_told, m_stopRead, m_stop;
    std::thread m_thread;
};

// Sets the process umask while it lives and puts the old one back when destroyed.
class Umask
{
public:
    explicit Umask(mode_t mask) : m_old(::umask(mask)) {}
    ~Umask() { ::umask(m_old); }

private:
    const mode_t m_old;
};

// The file of a socket bound in place shows first at the umask's mode and
// refuses connections until the socket listens: a peer that finds the name in
// that moment is turned away, or sees a mode it should not. Many publishes,
// each looked at the instant its name appears, must all show the socket
// listening at its mode.
TEST_F(Tree, ASocketIsSeenOnlyListeningAndWithItsMode)
{
    ASSERT_EQ(::mkdir(trusted("sockets").c_str(), 0755), 0);
    UniqueFd folder(nf::openSocketFolder(trusted("sockets")));
    ASSERT_TRUE(folder.valid());
    const Umask mask(022); // a bind alone makes the file 0755
    NameWatcher watcher(trusted("sockets"), "vexa_camera");

    // Many rounds give any moment between the name appearing and the socket listening at its mode
    // many chances to be seen.
    constexpr int kPublishes = 1000;
    int refused = 0;
    int badMode = 0;
    for (int i = 0; i < kPublishes; ++i) {
        // Under RemoveSocket, each round replaces the socket the last round left, so the name
        // appears anew for the watcher. The listener closes at the end of each round.
        UniqueFd listener = nf::listenSocket(folder.get(), "vexa_camera", us::Stale::RemoveSocket, 0666, 4);
        ASSERT_TRUE(listener.valid()) << std::strerror(-listener.error());
        NameWatcher::Sight sight;
        ASSERT_TRUE(watcher.next(&sight)) << "publish " << i << " never appeared";
        // Counts rounds where the watcher's connect was turned away or it saw a type and mode
        // other than a socket at 0666.
        refused += sight.connectError != 0;
        badMode += sight.typeAndMode != (S_IFSOCK | 0666);
    }
    EXPECT_EQ(refused, 0) << "of " << kPublishes << " publishes";
    EXPECT_EQ(badMode, 0) << "of " << kPublishes << " publishes";
}

TEST(UniqueFd, ClosesOnceAndMovesOwnership)
{
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    ::close(pipeFds[1]);
    {
        UniqueFd a(pipeFds[0]);
        UniqueFd b(std::move(a));
        // A moved-from UniqueFd no longer holds the descriptor.
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), pipeFds[0]);
        UniqueFd c;
        c = std::move(b);
        EXPECT_EQ(c.get(), pipeFds[0]);
        // Still open after both moves, so no moved-from object closed it.
        EXPECT_NE(::fcntl(pipeFds[0], F_GETFD), -1);
    }
    // Closed once, when c left the scope.
    EXPECT_EQ(::fcntl(pipeFds[0], F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    UniqueFd error(-ENOENT); // a minus-errno result owns nothing
    EXPECT_FALSE(error.valid());
}

} // namespace
