// Whole records through a descriptor, over real socket pairs and pipes: a
// whole record, a stream that ends inside one, a peer that has gone, a peer
// that stops half-way while a bound runs, a read to the end, and the owner's
// close().

#include "FdIo.h"
#include "UniqueFd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <numeric>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using vexa::UniqueFd;

namespace {

struct Pair
{
    UniqueFd ours;
    UniqueFd theirs;
};

Pair socketPair(int flags = 0)
{
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0, fds), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Pair pipePair()
{
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::vector<char> pattern(size_t size)
{
    std::vector<char> bytes(size);
    std::iota(bytes.begin(), bytes.end(), 0);
    return bytes;
}

void sendBytes(int fd, size_t count)
{
    const std::vector<char> bytes = pattern(count);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(count));
}

struct ReadCase
{
    const char *name;
    // Makes the pair, and does what the peer does before the read.
    std::function<Pair()> peer;
    size_t size;
    int timeoutMs;
    ssize_t expected;
};

const ReadCase kReadCases[] = {
    {"whole_record", [] { Pair p = socketPair(); sendBytes(p.theirs.get(), 24); return p; }, 24, -1, 24},
    {"more_than_asked_stays_for_the_next", [] { Pair p = socketPair(); sendBytes(p.theirs.get(), 40); return p; },
     24, -1, 24},
    {"stream_ends_inside_the_record",
     [] { Pair p = socketPair(); sendBytes(p.theirs.get(), 10); p.theirs.reset(); return p; }, 24, -1, 10},
    {"stream_ends_before_the_record", [] { Pair p = socketPair(); p.theirs.reset(); return p; }, 24, -1, 0},
    {"nothing_asked_is_whole_at_once", [] { return socketPair(); }, 0, -1, 0},
    {"non_blocking_without_a_bound_says_so", [] { return socketPair(SOCK_NONBLOCK); }, 24, -1, -EAGAIN},
    {"half_a_record_then_silence_under_a_bound",
     [] { Pair p = socketPair(); sendBytes(p.theirs.get(), 4); return p; }, 24, 100, -ETIMEDOUT},
    {"silent_non_blocking_under_a_bound", [] { return socketPair(SOCK_NONBLOCK); }, 24, 100, -ETIMEDOUT},
    {"pipe_whole_record", [] { Pair p = pipePair(); sendBytes(p.theirs.get(), 24); return p; }, 24, -1, 24},
    {"pipe_ends_inside_the_record",
     [] { Pair p = pipePair(); sendBytes(p.theirs.get(), 3); p.theirs.reset(); return p; }, 24, 100, 3},
    {"pipe_silent_under_a_bound", [] { return pipePair(); }, 24, 100, -ETIMEDOUT},
};

class ReadExactly : public testing::TestWithParam<ReadCase>
{
};

TEST_P(ReadExactly, TellsAWholeRecordAnEarlyEndAndAnErrorApart)
{
    const ReadCase &c = GetParam();
    Pair pair = c.peer();
    std::vector<char> buffer(c.size + 1, '\x7f');
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vexa::readExactly(pair.ours.get(), buffer.data(), c.size, c.timeoutMs), c.expected);
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.expected > 0) {
        const std::vector<char> sent = pattern(static_cast<size_t>(c.expected));
        EXPECT_EQ(std::memcmp(buffer.data(), sent.data(), sent.size()), 0);
    }
    // A bound is kept, whatever the peer does.
    if (c.timeoutMs >= 0) {
        EXPECT_LT(took, std::chrono::milliseconds(c.timeoutMs + 1000));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadExactly, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

TEST(ReadExactly, ABadDescriptorIsAnError)
{
    char buffer[4];
    EXPECT_EQ(vexa::readExactly(-1, buffer, sizeof(buffer)), -EBADF);
    EXPECT_EQ(vexa::writeAll(-1, buffer, sizeof(buffer)), -EBADF);
}

TEST(ReadToEnd, TakesEverythingUntilTheWriterClosesAndSaysWhyItCouldNot)
{
    // More than one read's worth, from a writer that closes after it.
    Pair pair = pipePair();
    const std::vector<char> sent = pattern(40000);
    std::thread writer([&] {
        EXPECT_EQ(vexa::writeAll(pair.theirs.get(), sent.data(), sent.size()), 0);
        pair.theirs.reset();
    });
    std::string text = "kept:";
    EXPECT_EQ(vexa::readToEnd(pair.ours.get(), &text), 0);
    writer.join();
    EXPECT_EQ(text, "kept:" + std::string(sent.begin(), sent.end()));

    EXPECT_EQ(vexa::readToEnd(-1, &text), -EBADF);
}

TEST(WriteAll, ARecordLargerThanTheSocketTakesArrivesWholeAndInOrder)
{
    for (const int timeoutMs : {-1, 5000}) {
        Pair pair = socketPair();
        const std::vector<char> sent = pattern(3 * 1024 * 1024 + 7);
        std::vector<char> received(sent.size());
        std::thread reader([&] {
            EXPECT_EQ(vexa::readExactly(pair.theirs.get(), received.data(), received.size()),
                      static_cast<ssize_t>(received.size()));
        });
        EXPECT_EQ(vexa::writeAll(pair.ours.get(), sent.data(), sent.size(), timeoutMs), 0) << timeoutMs;
        reader.join();
        EXPECT_EQ(received, sent) << timeoutMs;
    }
}

// Whether SIGPIPE waits for this thread or the process.
bool sigpipePending()
{
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

TEST(WriteAll, APeerThatWentIsAnErrorNotASignal)
{
    // SIGPIPE keeps its default action, which would end the test program: it
    // must not be raised, whatever the descriptor, nor left pending, and the
    // thread's signal mask is as it was.
    sigset_t before;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
    const char record[8] = {};
    for (const auto &make : {std::function<Pair()>([] { return socketPair(); }), std::function<Pair()>(pipePair)}) {
        Pair pair = make();
        pair.ours.reset();
        EXPECT_EQ(vexa::writeAll(pair.theirs.get(), record, sizeof(record)), -EPIPE);
        EXPECT_FALSE(sigpipePending());
        sigset_t after;
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
        EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE));
    }
}

// A SIGPIPE that was waiting before is not ours to take.
TEST(WriteAll, ASigpipeThatWaitedBeforeStaysPending)
{
    sigset_t pipeOnly, before;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipeOnly, &before), 0);
    ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
    Pair pipe = pipePair();
    pipe.ours.reset();
    const char record[8] = {};
    EXPECT_EQ(vexa::writeAll(pipe.theirs.get(), record, sizeof(record)), -EPIPE);
    EXPECT_TRUE(sigpipePending());
    const timespec now{0, 0};
    EXPECT_EQ(sigtimedwait(&pipeOnly, nullptr, &now), SIGPIPE);
    EXPECT_FALSE(sigpipePending());
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

TEST(WriteAll, APeerThatStopsReadingHoldsUsNoLongerThanTheBound)
{
    Pair pair = socketPair();
    const std::vector<char> flood = pattern(8 * 1024 * 1024);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vexa::writeAll(pair.ours.get(), flood.data(), flood.size(), 200), -ETIMEDOUT);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(150));
    EXPECT_LT(took, std::chrono::milliseconds(1500));

    Pair quiet = socketPair(SOCK_NONBLOCK);
    EXPECT_EQ(vexa::writeAll(quiet.ours.get(), flood.data(), flood.size()), -EAGAIN);
}

TEST(UniqueFd, CloseSaysHowItWentAndLeavesNothingHeld)
{
    Pair pair = pipePair();
    const int number = pair.ours.get();
    EXPECT_EQ(pair.ours.close(), 0);
    EXPECT_FALSE(pair.ours.valid());
    EXPECT_EQ(::fcntl(number, F_GETFD), -1);
    EXPECT_EQ(pair.ours.close(), 0); // nothing held: nothing to fail

    // A descriptor closed behind the owner's back: close() reports it.
    UniqueFd stolen(::dup(pair.theirs.get()));
    ASSERT_TRUE(stolen.valid());
    ::close(stolen.get());
    EXPECT_EQ(stolen.close(), -EBADF);

    // A failed call's owner holds its minus errno and nothing to close.
    UniqueFd failed(-ENOENT);
    EXPECT_FALSE(failed.valid());
    EXPECT_EQ(failed.error(), -ENOENT);
    EXPECT_EQ(pair.theirs.error(), 0);
}

} // namespace
