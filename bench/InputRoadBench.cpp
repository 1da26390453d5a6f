// Input from the desktop into the container: one record written on the
// display bridge's window-control (or frame-buffer control) socket, as the
// container's side writes it, until the whole batch of input_event records
// it becomes has been read from the input-device socket (event0 or event2).
// Beside it, round by round, the floor: two raw AF_UNIX hops carrying
// the same bytes (the record in, the batch out) through a relay thread; and,
// as a step, the same with the hand-over to a Qt event loop in between that
// the bridge's design has (its socket threads pass each request to the main
// thread as a queued call).
//
// Runs in a world where olvex-vexa-appstream serves the sockets of the
// folder named by VEXA_BENCH_SOCKETS (bench/input_road.py sets it up).

#include "BenchSockets.h"
#include "Rounds.h"
#include "Samples.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::Clock;

constexpr size_t kWindowRecord = 280;
constexpr size_t kFrontRecord = 276;
constexpr size_t kDescription = 896;
constexpr size_t kInputEvent = 24;
constexpr size_t kTouchBatch = 7 * kInputEvent;   // a touch down or up
constexpr size_t kKeyBatch = 4 * kInputEvent;     // one key pressed and released
const int kRounds = 2000;
const int kBurst = 1000;

std::string g_sockets;

void putI32(std::vector<unsigned char> &record, size_t at, int32_t value)
{
    const auto u = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        record[at + i] = static_cast<unsigned char>(u >> (8 * i));
}

// vexa_window_control, display 0 (the focused display at start).
std::vector<unsigned char> windowTouch(int kind, int x, int y)
{
    std::vector<unsigned char> record(kWindowRecord, 0);
    putI32(record, 0, 4);
    putI32(record, 8, kind);
    putI32(record, 12, x);
    putI32(record, 16, y);
    return record;
}

std::vector<unsigned char> windowKeys()
{
    std::vector<unsigned char> record(kWindowRecord, 0);
    putI32(record, 0, 6);
    putI32(record, 8, 2);
    putI32(record, 12, 0x41E);   // KEY_A pressed
    putI32(record, 16, 0x01E);   // and released
    return record;
}

// vexa_front_control, command 4: a mouse event.
std::vector<unsigned char> frontTouch(int kind, int x, int y)
{
    std::vector<unsigned char> record(kFrontRecord, 0);
    putI32(record, 0, 4);
    putI32(record, 4, kind);
    putI32(record, 8, x);
    putI32(record, 12, y);
    return record;
}

// The container's reader of one input device: the description first.
int openDevice(const std::string &name)
{
    const int fd = bench::connectUnix(g_sockets + "/" + name);
    std::array<unsigned char, kDescription> description;
    if (!bench::readFully(fd, description.data(), description.size()))
        throw std::runtime_error("no description on " + name);
    return fd;
}

// The floor with the hand-over the bridge's design has: a reader thread
// takes the record off the first hop and passes it, as a queued Qt call, to
// a thread running a Qt event loop, which writes the batch on the second hop.
class QueuedHops : public bench::HopEnds
{
public:
    QueuedHops(size_t requestSize, size_t replySize)
    {
        m_loop.start();
        m_receiver.moveToThread(&m_loop);
        m_reader = std::thread([this, requestSize, replySize] {
            std::vector<unsigned char> request(requestSize);
            while (bench::readFully(relayIn, request.data(), request.size())) {
                QMetaObject::invokeMethod(
                    &m_receiver,
                    [this, replySize] {
                        std::vector<unsigned char> reply(replySize, 0x5a);
                        bench::writeFully(relayOut, reply.data(), reply.size());
                    },
                    Qt::QueuedConnection);
            }
        });
    }

    ~QueuedHops()
    {
        ::shutdown(in, SHUT_RDWR);
        m_reader.join();
        m_loop.quit();
        m_loop.wait();
    }

private:
    QThread m_loop;
    QObject m_receiver;
    std::thread m_reader;
};

struct Road
{
    const char *series;
    const char *control;   // socket the record goes to
    const char *device;    // socket the batch comes from
    size_t batch;
    std::vector<unsigned char> (*record)(int round);
};

std::vector<unsigned char> touchRound(int round)
{
    return windowTouch(round % 2 ? 2 : 1, 100 + round % 300, 200 + round % 500);
}
std::vector<unsigned char> keyRound(int)
{
    return windowKeys();
}
std::vector<unsigned char> frontRound(int round)
{
    return frontTouch(round % 2 ? 2 : 1, 100 + round % 300, 200 + round % 500);
}

const Road kRoads[] = {
    {"window_touch", "vexa_window_control", "event0", kTouchBatch, touchRound},
    {"window_key", "vexa_window_control", "event2", kKeyBatch, keyRound},
    {"front_touch", "vexa_front_control", "event0", kTouchBatch, frontRound},
};

// The road and its floors round by round (bench/Rounds.h): the load of the
// moment weighs on all of them.
void latency(benchmark::State &state, const Road &road)
{
    const int device = openDevice(road.device);
    const int control = bench::connectUnix(g_sockets + "/" + road.control);
    const size_t recordSize = road.record(0).size();
    bench::TwoHops raw(recordSize, road.batch);
    QueuedHops queued(recordSize, road.batch);
    bench::Samples figure(std::string("input.") + road.series);
    bench::Samples floor(std::string("input.") + road.series + ".raw");
    bench::Samples handedOver(std::string("input.") + road.series + ".queued");
    std::vector<unsigned char> batch(road.batch);
    // Each series takes the records of the road in turn; a record is made
    // before its time starts.
    const auto through = [&road, &batch](int in, int out, int &round) {
        const std::vector<unsigned char> record = road.record(round++);
        const Clock::time_point start = Clock::now();
        if (!bench::writeFully(in, record.data(), record.size()) || !bench::readFully(out, batch.data(), batch.size()))
            return -1.0;
        return bench::secondsBetween(start, Clock::now());
    };
    int rawRound = 0, queuedRound = 0, roadRound = 0;
    bench::Rounds rounds;
    rounds.addMeasured(floor, [&] { return through(raw.in, raw.out, rawRound); }, "raw hops failed");
    rounds.addMeasured(handedOver, [&] { return through(queued.in, queued.out, queuedRound); }, "queued hops failed");
    rounds.addMeasured(figure, [&] { return through(control, device, roadRound); }, "the bridge did not answer");
    if (rounds.run(state)) {
        figure.report(state);
        floor.report(state);
        handedOver.report(state);
    }
    ::close(control);
    ::close(device);
}

// kBurst records written back to back while the batches are read: how many
// the bridge carries per second, beside the raw hops carrying the same.
double burst(int control, int device, const Road &road)
{
    std::thread writer([&] {
        for (int i = 0; i < kBurst; ++i) {
            const std::vector<unsigned char> record = road.record(i);
            if (!bench::writeFully(control, record.data(), record.size()))
                return;
        }
    });
    std::vector<unsigned char> batch(road.batch);
    const Clock::time_point start = Clock::now();
    bool ok = true;
    for (int i = 0; i < kBurst && ok; ++i)
        ok = bench::readFully(device, batch.data(), batch.size());
    const double seconds = bench::secondsBetween(start, Clock::now());
    writer.join();
    return ok ? seconds : -1;
}

void throughput(benchmark::State &state, const Road &road)
{
    const int device = openDevice(road.device);
    const int control = bench::connectUnix(g_sockets + "/" + road.control);
    bench::TwoHops raw(road.record(0).size(), road.batch);
    bench::Samples figure(std::string("input.") + road.series + ".burst");
    bench::Samples floor(std::string("input.") + road.series + ".burst.raw");
    for (auto _ : state) {
        const double rawSeconds = burst(raw.in, raw.out, road);
        const double bridgeSeconds = burst(control, device, road);
        if (rawSeconds < 0 || bridgeSeconds < 0) {
            state.SkipWithError("a burst was cut short");
            break;
        }
        floor.add(rawSeconds / kBurst);
        figure.add(bridgeSeconds / kBurst);
    }
    figure.report(state);
    floor.report(state);
    ::close(control);
    ::close(device);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    const char *sockets = std::getenv("VEXA_BENCH_SOCKETS");
    if (!sockets || !*sockets) {
        std::fprintf(stderr, "bench: VEXA_BENCH_SOCKETS names no socket folder (bench/input_road.py sets it)\n");
        return 2;
    }
    g_sockets = sockets;
    for (const Road &road : kRoads) {
        benchmark::RegisterBenchmark((std::string("input/") + road.series).c_str(),
                                     [&road](benchmark::State &state) { latency(state, road); })
            ->Iterations(kRounds)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("input/window_touch_burst",
                                 [](benchmark::State &state) { throughput(state, kRoads[0]); })
        ->Iterations(10)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
