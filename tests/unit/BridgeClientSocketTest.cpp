// The sensor and GPS bridges' one client: its sends never hold the D-Bus
// thread longer than the bound, and a vanished client shows as a failure.
#include "ClientSocket.h"

#include "reduced/UnixStream.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using vexa::bridge::ClientSocket;
using vexa::bridge::reduced::UnixStream;

class BridgeClient : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_path = m_dir.filePath(QStringLiteral("vexa_gps")).toStdString();
        ASSERT_EQ(m_listener.listenOn(m_path), 0);
        ASSERT_EQ(m_peer.connectTo(m_path), 0);
        m_client = ClientSocket::acceptNext(m_listener, "accept failed");
        ASSERT_TRUE(m_client);
    }

    QTemporaryDir m_dir;
    std::string m_path;
    UnixStream m_listener{10000};
    UnixStream m_peer{10000};
    std::unique_ptr<UnixStream> m_client;
};

TEST_F(BridgeClient, DeliversRecordsWhole)
{
    const QByteArray record(65, 'g');
    ASSERT_EQ(ClientSocket::sendWhole(*m_client, record), 65);
    ASSERT_EQ(ClientSocket::sendWhole(*m_client, record), 65);
    char buffer[130];
    ssize_t got = 0;
    while (got < 130) {
        const ssize_t n = m_peer.receiveOnce(buffer + got, sizeof(buffer) - got);
        ASSERT_GT(n, 0);
        got += n;
    }
    EXPECT_EQ(QByteArray(buffer, 130), record + record);
}

TEST_F(BridgeClient, VanishedPeerFailsWithoutSigpipe)
{
    // A SIGPIPE would end this test program.
    m_peer.shutdownBoth();
    EXPECT_LT(ClientSocket::sendWhole(*m_client, QByteArray(128, 's')), 0);
}

TEST_F(BridgeClient, PeerThatStopsReadingFailsWithinTheBound)
{
    const QByteArray record(128, 's');
    QElapsedTimer clock;
    ssize_t result = 0;
    qint64 longest = 0;
    // The socket's buffer takes a few thousand records; then sends stall.
    for (int i = 0; i < 100000 && result >= 0; ++i) {
        clock.start();
        result = ClientSocket::sendWhole(*m_client, record);
        longest = std::max(longest, clock.elapsed());
    }
    EXPECT_LT(result, 0);
    EXPECT_GE(longest, ClientSocket::kSendTimeoutMs - 100);
    EXPECT_LT(longest, ClientSocket::kSendTimeoutMs + 1000);
}

} // namespace
