// The container command backend's thread: work handed to it runs there, one
// piece at a time in the order handed, and its result comes back to the
// owner's thread; at the manager's end the piece under way is waited for and
// answered, and what was queued behind it never runs.

#include "BackendThread.h"

#include "BackendWorker.h"
#include "EventTestSupport.h"

#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace vexa::manager;

namespace {

class Backend : public testing::Test
{
protected:
    static void SetUpTestSuite() { ensureCoreApplication(); }

    Backend()
        : backend(new BackendWorker(QStringLiteral("tester"), QStringLiteral("1000")), &owner)
    {
        backend.start();
    }

    // A thread still running must not be destroyed with its owner.
    ~Backend() override { backend.stop(); }

    QObject owner;
    BackendThread backend;
};

TEST_F(Backend, WorkRunsThereInOrderAndItsResultComesBackHere)
{
    QThread *here = QThread::currentThread();
    std::vector<int> results;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(backend.call(
            [i, here](BackendWorker &worker) {
                EXPECT_NE(QThread::currentThread(), here);
                EXPECT_EQ(worker.thread(), QThread::currentThread());
                return QVariant(i * 10);
            },
            [&results, here](QVariant result) {
                EXPECT_EQ(QThread::currentThread(), here);
                results.push_back(result.toInt());
            }));
    }
    ASSERT_TRUE(processEventsUntil([&results] { return results.size() == 3; }));
    EXPECT_EQ(results, (std::vector<int>{0, 10, 20}));
}

TEST_F(Backend, StopAnswersTheWorkUnderWayAndStartsNoMore)
{
    std::atomic<bool> underWay{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::string> answered;
    std::atomic<bool> laterRan{false};

    backend.call(
        [&underWay, released](BackendWorker &) {
            underWay = true;
            released.wait();
            return QVariant(QStringLiteral("done"));
        },
        [&answered](QVariant result) { answered.push_back(result.toString().toStdString()); });
    backend.call(
        [&laterRan](BackendWorker &) {
            laterRan = true;
            return QVariant();
        },
        [&answered](QVariant) { answered.push_back("later"); });
    ASSERT_TRUE(processEventsUntil([&underWay] { return underWay.load(); }));

    // The call under way ends while stop() waits for it.
    std::thread releaser([&release] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        release.set_value();
    });
    backend.stop();
    releaser.join();

    EXPECT_EQ(answered, std::vector<std::string>{"done"});
    EXPECT_FALSE(laterRan.load());
    EXPECT_EQ(backend.worker(), nullptr);
    EXPECT_FALSE(backend.call([](BackendWorker &) { return QVariant(); }, [&answered](QVariant) { answered.push_back("after"); }));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(answered, std::vector<std::string>{"done"});
}

} // namespace
