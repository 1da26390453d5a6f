// The bridges' socket streams over real UNIX sockets in a temporary folder:
// path handling, the full form's whole-record reads, and what destruction
// removes.
#include "FileChecks.h"
#include "PlainSockets.h"
#include "SocketHelpers.h"
#include "UnixSocket.h"
#include "full/UnixStream.h"
#include "reduced/UnixStream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <memory>
#include <thread>
#include <vector>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using FullStream = vexa::bridge::full::UnixStream;
using ReducedStream = vexa::bridge::reduced::UnixStream;

// Goes through the plain-sockets helper, so the peer side of each connection never passes through
// either stream class under test.
int rawClient(const std::string &path)
{
    return plainsockets::connectTo(path);
}

class StreamTest : public TempFolderTest
{
};

// A listening full-form stream with one accepted peer and the raw client.
struct FullPair
{
    // The order matters: the client connects before acceptClient is called, so the listener finds
    // a connection waiting. Each step is only an EXPECT, so a failed step shows up in the tests
    // that use the pair.
    explicit FullPair(const std::string &path)
    {
        EXPECT_EQ(listener.listenOn(path), 0);
        client = rawClient(path);
        EXPECT_GE(client, 0);
        // The accepted stream is owned here; a null result leaves the pointer empty, which the
        // next line reports.
        accepted.reset(listener.acceptClient());
        EXPECT_TRUE(accepted);
    }
    // A test that closes the client itself sets it to -1, so the descriptor is not closed a second
    // time.
    ~FullPair()
    {
        if (client >= 0)
            close(client);
    }
    // Members are destroyed in reverse order, so the accepted stream goes before the listener.
    FullStream listener;
    std::unique_ptr<FullStream> accepted;
    int client = -1;
};

// 107 characters fit and 108 do not, because sun_path holds 108 bytes including the terminating
// zero.
TEST_F(StreamTest, PathLengthLimitIs107Bytes)
{
    FullStream stream;
    EXPECT_TRUE(stream.setPath(std::string(107, 'a')));
    EXPECT_FALSE(stream.setPath(std::string(108, 'a')));

    // The name alone is 120 bytes, so the full path is too long whatever the folder is, and both
    // stream forms refuse it with -1.
    const std::string longPath = path(std::string(120, 'x'));
    FullStream refused;
    EXPECT_EQ(refused.listenOn(longPath), -1);
    ReducedStream refusedReduced;
    EXPECT_EQ(refusedReduced.listenOn(longPath), -1);
    vexa::UniqueFd folder;
    // listenUnixPath reports a too-long path as -E2BIG and an empty one as -EINVAL, and in both
    // cases leaves the folder descriptor unset.
    EXPECT_EQ(vexa::bridge::listenUnixPath(longPath.c_str(), 0777, &folder).error(), -E2BIG);
    EXPECT_EQ(vexa::bridge::listenUnixPath("", 0777, &folder).error(), -EINVAL);
    EXPECT_FALSE(folder.valid());
}

// What stands at a socket's name or on the way to it when a stream listens
// there: a socket left by an earlier run goes; anything else at the name, and
// whatever a link on the way points to, is left alone.
TEST_F(StreamTest, ListenReplacesOnlyALeftoverSocketAndFollowsNoLink)
{
    // `plant` prepares what stands at the folder and the name before the listen; `listens` says
    // whether the listen must succeed.
    struct Case
    {
        const char *name;
        std::function<void(const std::string &folder)> plant;
        bool listens;
    };
    // Links in the last two cases point into this real folder, and the final check makes sure
    // nothing was created or removed in it.
    const std::string elsewhere = path("elsewhere");
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    const Case cases[] = {
        {"a leftover socket is replaced",
         [](const std::string &folder) {
             // Both listening cases expect the folder at 0755, whether it is planted here or made
             // by the stream.
             ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
             // Bound and closed: its file is left behind, as by a crash.
             vexa::UniqueFd earlier = vexa::unixsocket::openSocket(SOCK_STREAM);
             // `earlier` closes when the lambda returns, which leaves a socket file with nobody
             // listening on it.
             sockaddr_un address;
             socklen_t length = 0;
             ASSERT_EQ(vexa::unixsocket::makeAddress((folder + "/sock").c_str(), &address, &length), 0);
             ASSERT_EQ(bind(earlier.get(), reinterpret_cast<const sockaddr *>(&address), length), 0);
         },
         true},
        {"a missing socket folder is made",
         [](const std::string &) {},
         true},
        {"another file at the name stays",
         [](const std::string &folder) {
             ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
             makeFile(folder + "/sock", 0644);
         },
         false},
        {"a link at the name stays",
         [&](const std::string &folder) {
             ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
             // The link dangles, because nothing exists at elsewhere/target, and the listen must
             // not create the target through it.
             ASSERT_EQ(symlink((elsewhere + "/target").c_str(), (folder + "/sock").c_str()), 0);
         },
         false},
        {"a socket folder that is a link is not entered",
         [&](const std::string &folder) {
             // If the stream entered the linked folder, it would find this regular file at the
             // socket's name.
             makeFile(elsewhere + "/sock", 0644);
             ASSERT_EQ(symlink(elsewhere.c_str(), folder.c_str()), 0);
         },
         false},
    };
    // Each case gets its own folder, sockets0 to sockets4, so no case sees another case's
    // leftovers.
    int n = 0;
    for (const Case &c : cases) {
        const std::string folder = path("sockets" + std::to_string(n++));
        c.plant(folder);
        // Taken before the listen, so a refused case can show that the type and mode at the name
        // did not change.
        const mode_t before = typeAndModeOf(folder + "/sock");
        ReducedStream stream;
        const int result = stream.listenOn(folder + "/sock");
        if (c.listens) {
            EXPECT_EQ(result, 0) << c.name;
            EXPECT_TRUE(S_ISSOCK(typeAndModeOf(folder + "/sock"))) << c.name;
            // A listening stream's socket file is open to everyone (0777), its descriptor is
            // close-on-exec, and a raw client can reach it.
            EXPECT_EQ(modeOf(folder + "/sock"), 0777u) << c.name;
            EXPECT_EQ(modeOf(folder), 0755u) << c.name;
            EXPECT_TRUE(closeOnExec(stream.fd())) << c.name;
            EXPECT_TRUE(vexa::UniqueFd(rawClient(folder + "/sock")).valid()) << c.name;
        } else {
            // These refusals come back as -1000, not as the -1 the path-length test gets.
            EXPECT_EQ(result, -1000) << c.name;
            EXPECT_EQ(typeAndModeOf(folder + "/sock"), before) << c.name;
        }
    }
    // Nothing was made or removed through the links.
    DIR *listing = opendir(elsewhere.c_str());
    ASSERT_NE(listing, nullptr);
    std::vector<std::string> names;
    while (dirent *entry = readdir(listing)) {
        // Skips "." and "..".
        if (entry->d_name[0] != '.')
            names.push_back(entry->d_name);
    }
    closedir(listing);
    // Only the file planted by the last case is there: the dangling link's target was not created,
    // and the file behind the linked folder was not removed.
    EXPECT_EQ(names, std::vector<std::string>{"sock"});
}

// What a listen in a child process prints on standard error, and whether it
// failed; with `refuseSockets` the kernel refuses the child every new socket
// (a seccomp filter, as a sandbox sets one).
std::string listenFailureText(const std::string &socketPath, bool refuseSockets)
{
    // The child's stderr is redirected into this pipe; O_CLOEXEC does not matter there, because
    // dup2 gives the new descriptor 2 without that flag.
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return "no pipe";
    // The listen runs in a child, so the seccomp filter and the stderr redirect stay out of the
    // test process.
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 2);
        if (refuseSockets) {
            // Loads the system call number: socket() fails with EACCES, and every other call is
            // allowed.
            sock_filter filter[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
            // No-new-privileges must be set before an unprivileged process can install a seccomp
            // filter. A failure exits with 2, which the parent reports as a failed child.
            if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
                _exit(2);
        }
        ReducedStream stream;
        // The child exits with 0 only when the listen was refused, so a listen that succeeds also
        // shows up as failure text.
        _exit(stream.listenOn(socketPath) == -1000 ? 0 : 1);
    }
    // The parent closes its own write end so that the read loop sees end of file once the child
    // has exited.
    close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;)
        text.append(buffer, size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // The captured text is returned only when the child exited with 0; otherwise it gets a prefix,
    // so the comparison fails.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "listened, or the child failed: " + text;
}

// Standard error names the step that failed, in the texts the bridges have
// always printed.
TEST_F(StreamTest, AListenThatFailsSaysWhichStepOnStandardError)
{
    // A regular file at "sock" makes bind fail with EADDRINUSE. At "free" nothing stands, but the
    // filter refuses socket() with EACCES.
    makeFile(path("sock"), 0644);
    EXPECT_EQ(listenFailureText(path("free"), true), "Could not create socket to bind: Permission denied\n");
    EXPECT_EQ(listenFailureText(path("sock"), false), "Could not bind or listen to socket: Address already in use\n");
}

// Destroying the accepted stream keeps the file. Destroying the full listener removes it, and so
// does destroying the reduced one.
TEST_F(StreamTest, OnlyTheListenerRemovesItsSocketFile)
{
    const std::string sock = path("sock");
    auto listener = std::make_unique<FullStream>();
    ASSERT_EQ(listener->listenOn(sock), 0);
    const int client = rawClient(sock);
    std::unique_ptr<FullStream> accepted(listener->acceptClient());
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(closeOnExec(accepted->fd()));
    accepted.reset();
    EXPECT_TRUE(exists(sock));
    listener.reset();
    EXPECT_FALSE(exists(sock));
    close(client);

    auto reduced = std::make_unique<ReducedStream>();
    ASSERT_EQ(reduced->listenOn(sock), 0);
    reduced.reset();
    EXPECT_FALSE(exists(sock));
}

// Four bytes arrive in one write or two, two bytes arrive before a close, or nothing arrives
// before a close; only the first two cases may fill the buffer.
TEST_F(StreamTest, ReceiveExactlyWaitsForAllBytesAndFailsOnATornRead)
{
    struct Case
    {
        const char *name;
        std::vector<std::string> pieces;
        bool whole;
    };
    const Case cases[] = {
        {"in one piece", {"abcd"}, true},
        {"in two pieces", {"ab", "cd"}, true},
        {"torn by close", {"ab"}, false},
        {"nothing then close", {}, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        FullPair pair(path("exact" + std::to_string(n++)));
        for (const std::string &piece : c.pieces) {
            ASSERT_EQ(write(pair.client, piece.data(), piece.size()), ssize_t(piece.size()));
            // The pause makes it likely that the pieces arrive as separate reads, so
            // receiveExactly has to keep reading until it has all four bytes.
            usleep(1000);
        }
        if (!c.whole) {
            // Closing before the read means the receiver sees end of file after the bytes written
            // so far.
            close(pair.client);
            pair.client = -1;
        }
        char buf[4] = {};
        // Success returns the buffer's own pointer, as the zero-size call below shows, and failure
        // returns null.
        void *got = pair.accepted->receiveExactly(buf, sizeof(buf));
        EXPECT_EQ(got != nullptr, c.whole) << c.name;
        if (c.whole) {
            EXPECT_EQ(std::string(buf, 4), "abcd") << c.name;
        }
    }

    FullStream unconnected;
    char buf[4];
    // A stream that never connected returns null. A zero-byte read returns the buffer without
    // reading, and a null buffer with a non-zero size returns null.
    EXPECT_EQ(unconnected.receiveExactly(buf, 4), nullptr);
    FullPair pair(path("zero"));
    EXPECT_EQ(pair.accepted->receiveExactly(buf, 0), buf);
    EXPECT_EQ(pair.accepted->receiveExactly(nullptr, 4), nullptr);
}

} // namespace
