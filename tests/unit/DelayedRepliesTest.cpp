// Calls answered later, over a real D-Bus connection between two peers in
// this process: what each caller receives when its call is answered, failed,
// answered twice, or still waiting when every waiting call is failed.

#include "DelayedReplies.h"

#include "EventTestSupport.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusServer>
#include <QObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace vexa::manager;

namespace {

// Must match the Q_CLASSINFO interface name of Served, or the calls built in call() would not
// reach wait().
const char kInterface[] = "vexa.test.Delayed";

// The served side: each call of wait() is answered later through the table.
class Served : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "vexa.test.Delayed")

public:
    // Holds the calls that wait() has put off; each id that delay() returns is what answer() and
    // fail() take later.
    DelayedReplies replies;
    std::vector<quint64> ids;

public slots:
    QString wait()
    {
        // delay() takes the call in progress from the QDBusContext, so the string returned below
        // is never sent; the first test checks that the caller gets nothing from it.
        ids.push_back(replies.delay(*this));
        return QStringLiteral("not this");
    }
};

// Two peers joined by a private server: the object served on one end, the
// calls made from the other.
class Peers : public testing::Test
{
protected:
    void SetUp() override
    {
        ensureCoreApplication();
        ASSERT_TRUE(m_dir.isValid());
        m_server = std::make_unique<QDBusServer>(QStringLiteral("unix:dir=") + m_dir.path());
        ASSERT_TRUE(m_server->isConnected()) << m_server->lastError().message().toStdString();
        // Each accepted connection is kept in m_served so that the served end stays open, and the
        // object is exported on it with all its slots.
        QObject::connect(m_server.get(), &QDBusServer::newConnection, [this](const QDBusConnection &connection) {
            m_served.push_back(connection);
            m_served.back().registerObject(QStringLiteral("/served"), &object, QDBusConnection::ExportAllSlots);
        });
        // Counts across tests so each caller connection gets a new name; Qt keeps a named peer
        // connection until disconnectFromPeer is called with that name.
        static int count = 0;
        m_name = QStringLiteral("caller-%1").arg(++count);
        m_caller = std::make_unique<QDBusConnection>(QDBusConnection::connectToPeer(m_server->address(), m_name));
        ASSERT_TRUE(m_caller->isConnected());
        // newConnection arrives through the event loop, so events are processed until the served
        // side exists or the wait gives up.
        ASSERT_TRUE(processEventsUntil([this] { return !m_served.empty(); }));
    }

    void TearDown() override
    {
        // The caller's handle is dropped before the named connection is removed, leaving nothing
        // to reach it afterwards.
        m_caller.reset();
        QDBusConnection::disconnectFromPeer(m_name);
    }

    QDBusPendingCall call()
    {
        const QDBusMessage request = QDBusMessage::createMethodCall(QString(), QStringLiteral("/served"),
                                                                    QLatin1String(kInterface), QStringLiteral("wait"));
        // The 10000 ms time-out is long enough that an unanswered call stays pending for the whole
        // test.
        return m_caller->asyncCall(request, 10000);
    }

    // Spins until the served object has taken count calls.
    void taken(size_t count) { ASSERT_TRUE(processEventsUntil([this, count] { return object.ids.size() >= count; })); }

    // Processes events until the pending call has finished, then returns its reply; the
    // expectation fails if it never does.
    static QDBusMessage settled(QDBusPendingCall &pending)
    {
        EXPECT_TRUE(processEventsUntil([&pending] { return pending.isFinished(); }));
        return pending.reply();
    }

    Served object;

private:
    QTemporaryDir m_dir;
    std::unique_ptr<QDBusServer> m_server;
    std::vector<QDBusConnection> m_served;
    QString m_name;
    std::unique_ptr<QDBusConnection> m_caller;
};

TEST_F(Peers, EachCallerGetsItsOwnAnswerOnceWhateverTheOrder)
{
    QDBusPendingCall first = call();
    QDBusPendingCall second = call();
    QDBusPendingCall third = call();
    taken(3);
    // Nothing went out with the slot's own return value.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_FALSE(first.isFinished());
    EXPECT_EQ(object.replies.waiting(), 3);

    // Answered out of order, id 0 twice and id 2 with an empty QVariant: the first caller gets
    // "first" and not "again", so a second answer is dropped, and the empty value gives a reply
    // without arguments.
    object.replies.answer(object.ids[1], QStringLiteral("second"));
    object.replies.answer(object.ids[0], QStringLiteral("first"));
    object.replies.answer(object.ids[0], QStringLiteral("again"));
    object.replies.answer(object.ids[2], QVariant());

    const QDBusMessage one = settled(first);
    const QDBusMessage two = settled(second);
    const QDBusMessage three = settled(third);
    ASSERT_EQ(one.type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(one.arguments(), QVariantList{QStringLiteral("first")});
    EXPECT_EQ(two.arguments(), QVariantList{QStringLiteral("second")});
    ASSERT_EQ(three.type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(three.arguments().isEmpty());
    EXPECT_EQ(object.replies.waiting(), 0);
}

TEST_F(Peers, FailedCallsGetTheErrorAndNothingAfterIt)
{
    QDBusPendingCall lone = call();
    QDBusPendingCall first = call();
    QDBusPendingCall second = call();
    taken(3);

    // ids[0] fails with its own message, ids[2] is answered before failAll(), so only ids[1] is
    // still waiting and gets "released"; the error name seen is org.freedesktop.DBus.Error.Failed.
    object.replies.fail(object.ids[0], QStringLiteral("the backend is gone"));
    object.replies.answer(object.ids[2], QStringLiteral("done"));
    object.replies.failAll(QStringLiteral("released"));
    // Answered after the end: dropped, not a second reply.
    object.replies.answer(object.ids[1], QStringLiteral("late"));

    const QDBusMessage loneReply = settled(lone);
    EXPECT_EQ(loneReply.type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(loneReply.errorName(), QStringLiteral("org.freedesktop.DBus.Error.Failed"));
    EXPECT_EQ(loneReply.errorMessage(), QStringLiteral("the backend is gone"));
    const QDBusMessage firstReply = settled(first);
    EXPECT_EQ(firstReply.type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(firstReply.errorMessage(), QStringLiteral("released"));
    EXPECT_EQ(settled(second).arguments(), QVariantList{QStringLiteral("done")});
    EXPECT_EQ(object.replies.waiting(), 0);
}

} // namespace

#include "DelayedRepliesTest.moc"
