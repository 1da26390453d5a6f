// How long a container event takes from its write on the event socket until
// its hub signal is delivered on the main thread, beside a socketpair with
// the same cross-thread wake-up (the two round by round), split where the
// signal is emitted; and the road's steps one by one: the chunk's copies,
// the protobuf parse (fresh and into a reused message), the files list to
// the signal's values, the whole parser.
#include "AndroidMeta.h"
#include "SignalManager.h"
#include "SysLog.h"
#include "vexa/VexaConnectionWorker.h"
#include "vexa/VexaLoop.h"
#include "vexa/VexaMessageParser.h"
#include "vexa/VexaSocketConnector.h"

#include "Rounds.h"
#include "Samples.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vexa::manager;

namespace {

using namespace cn::olvexos::vexa::vexacore;
using Clock = bench::Clock;

std::string smallEvent()
{
    EventSequence s;
    Notification *n = s.mutable_notification();
    n->set_app_name("Messages");
    n->set_package_name("com.android.messaging");
    n->set_text("New message");
    n->set_display_id(3);
    return s.SerializeAsString();
}

// A files list as large as one read of the event socket can carry.
std::string filesEvent()
{
    EventSequence s;
    FilesList *list = s.mutable_files_list();
    list->set_type(0);
    list->set_size(1000);
    for (int i = 0;; ++i) {
        SingleFile *file = list->add_item();
        file->set_data("/storage/emulated/0/DCIM/Camera/IMG_20240101_" + std::to_string(100000 + i) + ".jpg");
        file->set_mime_type("image/jpeg");
        file->set_package_name("com.android.camera");
        if (s.ByteSizeLong() > 8192) {
            list->mutable_item()->RemoveLast();
            break;
        }
    }
    return s.SerializeAsString();
}

// Waits on the main thread's event loop, as the manager's reactions do.
void waitForDelivery(const bool &delivered)
{
    while (!delivered)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

bool sendAll(int fd, const std::string &bytes)
{
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The manager's event channel in a folder of its own, with the container's
// end connected.
struct Channel
{
    Channel()
    {
        const std::string path = dir.path().toStdString() + "/vexa_desktop";
        loop = vexa::manager::VexaLoop::initLoop(1);
        const QString home = dir.path();
        worker = std::make_shared<vexa::manager::VexaConnectionWorker>(
            loop, [home](const std::shared_ptr<vexa::manager::VexaMessageReceiver> &) {
                return std::make_shared<vexa::manager::VexaMessageParser>(home, [](const QUrl &) { return true; });
            });
        connector = std::make_shared<vexa::manager::VexaSocketConnector>(path, loop, worker);
        loop->startLoop();

        client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
        if (::connect(client, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) != 0)
            throw std::runtime_error("can't connect to the event socket");
    }

    ~Channel()
    {
        ::close(client);
        connector.reset();
        worker.reset();
        loop->stopLoop();
    }

    QTemporaryDir dir;
    std::shared_ptr<vexa::manager::VexaLoop> loop;
    std::shared_ptr<vexa::manager::VexaConnectionWorker> worker;
    std::shared_ptr<vexa::manager::VexaSocketConnector> connector;
    int client = -1;
};

// The same bytes through a socketpair, read by a plain thread that wakes the
// main thread the way a queued signal does.
class SocketpairToMainThread
{
public:
    SocketpairToMainThread()
    {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_fds) != 0)
            throw std::runtime_error("socketpair failed");
        m_reader = std::thread([this] {
            std::vector<unsigned char> buffer(8192);
            for (;;) {
                const ssize_t n = ::read(m_fds[1], buffer.data(), buffer.size());
                if (n <= 0)
                    return;
                std::vector<unsigned char> chunk(buffer.begin(), buffer.begin() + n);
                QMetaObject::invokeMethod(
                    &m_reaction,
                    [this, chunk] {
                        benchmark::DoNotOptimize(chunk.data());
                        deliveredAt = Clock::now();
                        delivered = true;
                    },
                    Qt::QueuedConnection);
            }
        });
    }

    ~SocketpairToMainThread()
    {
        ::shutdown(m_fds[0], SHUT_RDWR);
        m_reader.join();
        ::close(m_fds[0]);
        ::close(m_fds[1]);
        // Deliveries still queued point at this object.
        QCoreApplication::removePostedEvents(&m_reaction);
    }

    int client() const { return m_fds[0]; }

    bool delivered = false;
    Clock::time_point deliveredAt;

private:
    int m_fds[2] = {-1, -1};
    QObject m_reaction;
    std::thread m_reader;
};

// One event written, until it is delivered on the main thread; negative when
// the write failed.
template<typename Target>
double deliver(Target &target, int client, const std::string &event)
{
    target.delivered = false;
    const Clock::time_point start = Clock::now();
    if (!sendAll(client, event))
        return -1;
    waitForDelivery(target.delivered);
    return bench::secondsBetween(start, target.deliveredAt);
}

// The manager's event channel until its hub signal is delivered on the main
// thread, beside the socketpair with the same wake-up, round by round
// (bench/Rounds.h).
template<typename Signal>
void channelBesideSocketpair(benchmark::State &state, const char *event, const std::string &bytes, Signal signal)
{
    Channel channel;
    struct Delivery
    {
        bool delivered = false;
        Clock::time_point deliveredAt;
    } road;
    QObject reaction;
    // The road split where the signal leaves the event-loop thread: a direct
    // receiver, connected first, notes the emit (one clock read more on the
    // road) before the queued call is posted.
    Clock::time_point emittedAt;
    QObject::connect(SignalManager::Instance(), signal, &reaction, [&emittedAt] { emittedAt = Clock::now(); },
                     Qt::DirectConnection);
    QObject::connect(SignalManager::Instance(), signal, &reaction, [&road] {
        road.deliveredAt = Clock::now();
        road.delivered = true;
    });
    SocketpairToMainThread floor;

    bench::Samples roadSamples(std::string(event) + ".channel");
    bench::Samples floorSamples(std::string(event) + ".socketpair");
    bench::Samples emittedSamples(std::string(event) + ".emitted");
    bench::Samples handoverSamples(std::string(event) + ".handover");
    bench::Rounds rounds;
    rounds.addMeasured(
        roadSamples,
        [&] {
            const Clock::time_point start = Clock::now();
            const double seconds = deliver(road, channel.client, bytes);
            if (seconds >= 0) {
                emittedSamples.add(start, emittedAt);
                handoverSamples.add(emittedAt, road.deliveredAt);
            }
            return seconds;
        },
        "send failed");
    rounds.addMeasured(floorSamples, [&] { return deliver(floor, floor.client(), bytes); }, "send failed");
    if (rounds.run(state)) {
        emittedSamples.report(state);
        handoverSamples.report(state);
        roadSamples.report(state);
        floorSamples.report(state);
    }
}

void parseOnly(benchmark::State &state, const char *series, const std::string &event)
{
    bench::Samples samples(series);
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        EventSequence sequence;
        benchmark::DoNotOptimize(sequence.ParseFromString(event));
        samples.add(start, Clock::now());
    }
    samples.report(state);
}

// The parser's own share: the chunk handed to it until its signal is
// emitted, with nobody connected (so no copy for a queued delivery).
void parserOnly(benchmark::State &state, const char *series, const std::string &event)
{
    QTemporaryDir home;
    vexa::manager::VexaMessageParser parser(home.path(), [](const QUrl &) { return true; });
    const std::vector<unsigned char> chunk(event.begin(), event.end());
    bench::Samples samples(series);
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        parser.process_socket_data(chunk);
        samples.add(start, Clock::now());
    }
    samples.report(state);
}

// The copies of a chunk as the event socket and the parser make them: the
// read buffer into a byte vector for the parser, appended to what the parser
// collects, and that copied into the string it parses.
void chunkCopies(benchmark::State &state, const char *series, const std::string &event)
{
    std::array<unsigned char, 8192> buffer{};
    std::copy(event.begin(), event.end(), buffer.begin());
    std::vector<unsigned char> chunk;
    std::vector<unsigned char> collected;
    std::string raw;
    bench::Samples samples(series);
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        chunk.assign(buffer.begin(), buffer.begin() + event.size());
        collected.insert(collected.end(), chunk.begin(), chunk.end());
        raw.assign(reinterpret_cast<const char *>(collected.data()), collected.size());
        collected.clear();
        benchmark::DoNotOptimize(raw.data());
        samples.add(start, Clock::now());
    }
    samples.report(state);
}

// The parse as the parser does it: into one message again and again.
void parseReused(benchmark::State &state, const char *series, const std::string &event)
{
    EventSequence sequence;
    bench::Samples samples(series);
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        benchmark::DoNotOptimize(sequence.ParseFromString(event));
        samples.add(start, Clock::now());
    }
    samples.report(state);
}

// The handler alone, split at its emit (noted by a direct receiver): the
// parsed files list to the signal's values, and the list freed after the
// emit, which on the road the main thread does once the call is delivered.
void filesHandlerOnly(benchmark::State &state, const char *event)
{
    QTemporaryDir home;
    vexa::manager::VexaMessageParser parser(home.path(), [](const QUrl &) { return true; });
    EventSequence sequence;
    if (!sequence.ParseFromString(filesEvent()))
        throw std::runtime_error("the files list does not parse");
    QObject reaction;
    Clock::time_point emittedAt;
    const QMetaObject::Connection connection =
        QObject::connect(SignalManager::Instance(), &SignalManager::sendFilesList, &reaction,
                         [&emittedAt] { emittedAt = Clock::now(); }, Qt::DirectConnection);
    bench::Samples toValues(std::string(event) + ".handler");
    bench::Samples freed(std::string(event) + ".freed");
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        parser.handle_files_list_event(sequence.files_list());
        const Clock::time_point end = Clock::now();
        toValues.add(start, emittedAt);
        freed.add(emittedAt, end);
    }
    QObject::disconnect(connection);
    freed.report(state);
    toValues.report(state);
}

// The parser as on the road: its signal is queued to a receiver in another
// thread, which is done with the list before the next chunk comes. Timed on
// the parser's side only (whatever it frees included).
void parserQueued(benchmark::State &state, const char *series, const std::string &event)
{
    QTemporaryDir home;
    vexa::manager::VexaMessageParser parser(home.path(), [](const QUrl &) { return true; });
    const std::vector<unsigned char> chunk(event.begin(), event.end());
    QThread receiverThread;
    QObject receiver;
    receiver.moveToThread(&receiverThread);
    std::atomic<int> received{0};
    const QMetaObject::Connection connection = QObject::connect(
        SignalManager::Instance(), &SignalManager::sendFilesList, &receiver,
        [&received](int, const AndroidMetaList &metas, int) {
            benchmark::DoNotOptimize(metas.size());
            received.fetch_add(1, std::memory_order_release);
        },
        Qt::QueuedConnection);
    receiverThread.start();
    bench::Samples samples(series);
    int sent = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        parser.process_socket_data(chunk);
        samples.add(start, Clock::now());
        ++sent;
        while (received.load(std::memory_order_acquire) < sent)
            std::this_thread::yield();
    }
    QObject::disconnect(connection);
    receiverThread.quit();
    receiverThread.wait();
    samples.report(state);
}

// Fixed counts, so that each run's samples are one series (no calibration runs).
const int kRounds = 4000;

void BM_SmallEvent(benchmark::State &state)
{
    channelBesideSocketpair(state, "event_small", smallEvent(), &SignalManager::sendNotification);
}
void BM_SmallParse(benchmark::State &state)
{
    parseOnly(state, "event_small.parse", smallEvent());
}
void BM_FilesParser(benchmark::State &state)
{
    parserOnly(state, "event_files8k.parser", filesEvent());
}
void BM_FilesCopies(benchmark::State &state)
{
    chunkCopies(state, "event_files8k.copies", filesEvent());
}
void BM_FilesParseReused(benchmark::State &state)
{
    parseReused(state, "event_files8k.parse_reused", filesEvent());
}
void BM_FilesHandler(benchmark::State &state)
{
    filesHandlerOnly(state, "event_files8k");
}
void BM_FilesParserQueued(benchmark::State &state)
{
    parserQueued(state, "event_files8k.parser_queued", filesEvent());
}
void BM_FilesEvent(benchmark::State &state)
{
    channelBesideSocketpair(state, "event_files8k", filesEvent(), &SignalManager::sendFilesList);
}
void BM_FilesParse(benchmark::State &state)
{
    parseOnly(state, "event_files8k.parse", filesEvent());
}

BENCHMARK(BM_SmallParse)->Name("base/event_small/parse_only")->Iterations(kRounds)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmallEvent)->Name("fig/event_small/socket_to_main_thread")->Iterations(kRounds)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FilesParse)->Name("base/event_files8k/parse_only")->Iterations(kRounds)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FilesCopies)->Name("base/event_files8k/copies")->Iterations(kRounds)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FilesParseReused)->Name("base/event_files8k/parse_reused")->Iterations(kRounds)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FilesHandler)->Name("base/event_files8k/handler_only")->Iterations(kRounds)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FilesParser)->Name("base/event_files8k/parser_only")->Iterations(kRounds)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FilesParserQueued)->Name("base/event_files8k/parser_queued")->Iterations(kRounds)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FilesEvent)->Name("fig/event_files8k/socket_to_main_thread")->Iterations(kRounds)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    registerAndroidMetaTypes();
    SignalManager::Instance();
    vexa::SysLog::setSink([](int, const std::string &) {});
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
