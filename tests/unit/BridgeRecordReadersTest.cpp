// The readers of the sensor and GPS bridges over real sockets: every reader
// gets every record, a record no reader took waits for the next one, a
// reader that does not read costs the D-Bus thread one bounded wait, and the
// table of readers is bounded.
#include "RecordReaders.h"

#include "FileChecks.h"
#include "PlainSockets.h"
#include "SyslogCapture.h"
#include "reduced/UnixStream.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

using vexa::bridge::RecordReaders;
using vexa::bridge::reduced::UnixStream;

class Readers : public TempFolderTest
{
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        ASSERT_EQ(m_listener.listenOn(path("vexa_gps")), 0);
    }

    // The container's end of a new reader, and the bridge's end taken in;
    // with `leftFirst`, a reader that went before the bridge took it.
    vexa::UniqueFd join(bool leftFirst = false)
    {
        vexa::UniqueFd peer(plainsockets::connectTo(path("vexa_gps")));
        EXPECT_TRUE(peer.valid());
        if (leftFirst)
            peer.reset();
        m_readers.acceptOne(m_listener);
        return peer;
    }

    // What the container's end has received so far, up to `size` bytes.
    static QByteArray received(const vexa::UniqueFd &peer, int size = 4096)
    {
        QByteArray bytes(size, '\0');
        const ssize_t n = recv(peer.get(), bytes.data(), size_t(size), MSG_DONTWAIT);
        return n > 0 ? bytes.left(int(n)) : QByteArray();
    }

    UnixStream m_listener;
    std::vector<std::string> m_joined;
    RecordReaders m_readers{"vexa_gps",
                            {{}, [this](bool first) { m_joined.push_back(first ? "first" : "later"); }}};
};

TEST_F(Readers, EveryReaderGetsEveryRecordWholeAndTheFirstItsOwn)
{
    m_readers.setFirstRecord("first");
    auto one = join();
    auto two = join();
    EXPECT_EQ(m_joined, (std::vector<std::string>{"first", "later"}));
    const auto outcome = m_readers.send("record");
    EXPECT_EQ(outcome.took, 2);
    EXPECT_EQ(outcome.failed, 0);
    EXPECT_EQ(received(one), "firstrecord");
    EXPECT_EQ(received(two), "record");
}

TEST_F(Readers, ARecordEverySendOfWhichFailedGoesToTheNextReaderFirst)
{
    join().reset();
    const auto outcome = m_readers.send("missed");
    EXPECT_EQ(outcome.took, 0);
    EXPECT_EQ(outcome.failed, 1);
    // With no reader at all a record is dropped, and the missed one kept.
    EXPECT_EQ(m_readers.send("dropped").failed, 0);
    // A reader that went before it was taken passes it on too.
    join(true);
    auto next = join();
    m_readers.send("after");
    EXPECT_EQ(received(next), "missedafter");
}

TEST_F(Readers, AReaderThatDoesNotReadHoldsTheSenderOnceForTheBound)
{
    auto stalled = join();
    auto reading = join();
    const QByteArray record(128, 's');
    QElapsedTimer clock;
    qint64 longest = 0;
    RecordReaders::Outcome outcome;
    // The stalled reader's socket takes some thousand records, then the
    // sends to it wait; the reading one is drained as it goes.
    for (int i = 0; i < 100000 && outcome.failed == 0; ++i) {
        clock.start();
        outcome = m_readers.send(record);
        longest = std::max(longest, clock.elapsed());
        received(reading, 1 << 16);
    }
    EXPECT_EQ(outcome.failed, 1);
    EXPECT_EQ(outcome.took, 1);
    EXPECT_GE(longest, RecordReaders::kSendTimeoutMs - 100);
    EXPECT_LT(longest, RecordReaders::kSendTimeoutMs + 1000);
    // From then on only the reading one is sent to, without a wait.
    clock.start();
    EXPECT_EQ(m_readers.send(record).took, 1);
    EXPECT_LT(clock.elapsed(), 500);
}

TEST_F(Readers, ReadersPastTheBoundAreRefusedUntilOneHangsUp)
{
    std::vector<vexa::UniqueFd> held;
    for (size_t i = 0; i < RecordReaders::kMaxReaders; ++i)
        held.push_back(join());
    SyslogCapture errors(LOG_ERR);
    auto refused = join();
    char byte;
    EXPECT_EQ(recv(refused.get(), &byte, 1, MSG_DONTWAIT), 0) << "closed unread";
    held.front().reset();
    auto admitted = join();
    EXPECT_EQ(m_readers.send("r").took, int(RecordReaders::kMaxReaders));
    EXPECT_EQ(received(admitted), "r");
    EXPECT_EQ(errors.lines(), std::vector<std::string>{"Refused a connection on vexa_gps: 8 connections are open already"});
}

} // namespace
