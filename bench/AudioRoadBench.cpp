// Sound out and in through the audio bridge, as the container's side uses
// its sockets, on a sound card that keeps no time (ALSA's file plugin over
// null), so that the bridge's own speed is what is measured.
//
// Playback: PCM written on vexa_audio_playback until the bridge has taken
//   all of it (the socket's send queue is empty) and handed it to the device,
//   in bytes per second, beside a raw socket copy of the same bytes (a
//   socketpair read in the bridge's 3840-byte chunks by a plain thread).
// Recording: the bridge capturing recorded speech at 48 kHz and sending it
//   denoised and resampled to the client's rate, in multiples of real time;
//   beside it, the same capture path without DSP (a client rate the bridge
//   does not resample to). Steps: the denoiser and the resampler alone, on
//   the same speech, with the bridge's settings.
//
// Runs in a world where olvex-vexa-audio serves the sockets of the folder
// named by VEXA_BENCH_SOCKETS; VEXA_BENCH_SPEECH names the speech the
// microphone holds (bench/audio_roads.py sets them up).

#include "BenchSockets.h"
#include "Samples.h"

#include <benchmark/benchmark.h>

#include <speex/speex_preprocess.h>
#include <speex/speex_resampler.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <thread>
#include <vector>

namespace {

using bench::Clock;

constexpr size_t kChunk = 3840;                 // the bridge's playback chunk, 20 ms
constexpr size_t kPlaybackBytes = 24u << 20;    // about 131 s of sound per round
constexpr int kCapturePeriod = 1920;            // frames of one capture period, 40 ms
constexpr int kCaptureRate = 48000;
constexpr int kRecordingPeriods = 750;          // 30 s of sound per round

std::string g_sockets;
std::string g_speech;

// Bytes written on a Unix socket that its peer has not read yet.
int unread(int fd)
{
    int bytes = 0;
    return ::ioctl(fd, SIOCOUTQ, &bytes) == 0 ? bytes : -1;
}

// Writes `total` bytes in chunks; the time of each second of sound (50
// chunks) goes to `samples`.
bool stream(int fd, size_t total, bench::Samples &samples)
{
    constexpr size_t kChunksPerSecond = 50;
    std::vector<unsigned char> chunk(kChunk);
    for (size_t i = 0; i < kChunk; ++i)
        chunk[i] = static_cast<unsigned char>(i * 7);
    Clock::time_point last = Clock::now();
    size_t chunks = 0;
    for (size_t sent = 0; sent < total; sent += kChunk) {
        if (!bench::writeFully(fd, chunk.data(), chunk.size()))
            return false;
        if (++chunks % kChunksPerSecond == 0) {
            const Clock::time_point now = Clock::now();
            samples.add(last, now);
            last = now;
        }
    }
    return true;
}

void playback(benchmark::State &state)
{
    bench::Samples bridgeChunks("playback.second");
    bench::Samples rawChunks("playback.second.raw");
    bench::Samples bridgeRate("playback.seconds");
    bench::Samples rawRate("playback.seconds.raw");
    for (auto _ : state) {
        // The floor: the same bytes through a socketpair, read whole chunk
        // by whole chunk by a plain thread.
        {
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
                state.SkipWithError("socketpair failed");
                return;
            }
            size_t got = 0;
            std::thread reader([&] {
                std::vector<unsigned char> chunk(kChunk);
                while (got < kPlaybackBytes && bench::readFully(pair[1], chunk.data(), chunk.size()))
                    got += kChunk;
            });
            const Clock::time_point start = Clock::now();
            stream(pair[0], kPlaybackBytes, rawChunks);
            reader.join();
            rawRate.add(start, Clock::now());
            ::close(pair[0]);
            ::close(pair[1]);
        }
        // The bridge, until it has read all it was given: its last chunk
        // then goes to the device.
        const int fd = bench::connectUnix(g_sockets + "/vexa_audio_playback");
        const int32_t type = 0;
        const Clock::time_point start = Clock::now();
        if (!bench::writeFully(fd, &type, sizeof(type)) || !stream(fd, kPlaybackBytes, bridgeChunks)) {
            state.SkipWithError("the bridge stopped reading");
            ::close(fd);
            return;
        }
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
        while (unread(fd) != 0) {
            if (Clock::now() > deadline) {
                state.SkipWithError("the bridge did not take what it was given");
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        bridgeRate.add(start, Clock::now());
        ::close(fd);
        // The bridge notices the end at its next read and closes the device.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    bridgeChunks.report(state);
    rawChunks.report(state);
    bridgeRate.report(state);
    rawRate.report(state);
}

// One client of vexa_audio_recording at `rate`; the time of each capture
// period's worth of what it receives goes to `samples`.
bool record(int32_t rate, bench::Samples &samples, bench::Samples &whole)
{
    const int fd = bench::connectUnix(g_sockets + "/vexa_audio_recording");
    const int32_t header[2] = {1, rate};
    if (!bench::writeFully(fd, header, sizeof(header))) {
        ::close(fd);
        return false;
    }
    const bool resampled = rate == 8000 || rate == 16000;
    const size_t perPeriod = (resampled ? kCapturePeriod * rate / kCaptureRate : kCapturePeriod) * 2;
    std::vector<unsigned char> buffer(perPeriod);
    // The first period waits for the device to open; it is not timed.
    bool ok = bench::readFully(fd, buffer.data(), buffer.size());
    const Clock::time_point start = Clock::now();
    Clock::time_point last = start;
    for (int i = 0; ok && i < kRecordingPeriods; ++i) {
        ok = bench::readFully(fd, buffer.data(), buffer.size());
        const Clock::time_point now = Clock::now();
        samples.add(last, now);
        last = now;
    }
    whole.add(start, last);
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ok;
}

void recording(benchmark::State &state, int32_t rate, const char *series)
{
    bench::Samples periods(std::string("recording.") + series);
    bench::Samples whole(std::string("recording.") + series + ".whole");
    bench::Samples rawPeriods("recording.raw");
    bench::Samples rawWhole("recording.raw.whole");
    for (auto _ : state) {
        // 44100 Hz is not resampled to, and no denoiser is made for it.
        if (!record(44100, rawPeriods, rawWhole) || !record(rate, periods, whole)) {
            state.SkipWithError("the recording stream ended");
            return;
        }
    }
    periods.report(state);
    whole.report(state);
    rawPeriods.report(state);
    rawWhole.report(state);
}

std::vector<int16_t> speech()
{
    std::ifstream file(g_speech, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i])
                                          | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    return samples;
}

// The bridge's denoiser settings, on the same speech, period by period.
void denoiserAlone(benchmark::State &state)
{
    const std::vector<int16_t> voice = speech();
    const size_t periods = voice.size() / kCapturePeriod;
    if (periods == 0) {
        state.SkipWithError("no speech");
        return;
    }
    SpeexPreprocessState *pre = speex_preprocess_state_init(kCapturePeriod, kCaptureRate);
    int on = 1, off = 0, suppress = -25;
    float level = 16000.0f, zero = 0.0f;
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_AGC, &on);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_AGC_LEVEL, &level);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DEREVERB_DECAY, &zero);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DEREVERB_LEVEL, &zero);
    std::vector<int16_t> period(kCapturePeriod);
    bench::Samples samples("recording.denoiser");
    size_t i = 0;
    for (auto _ : state) {
        std::copy_n(voice.begin() + static_cast<long>((i++ % periods) * kCapturePeriod), kCapturePeriod,
                    period.begin());
        const Clock::time_point start = Clock::now();
        speex_preprocess_run(pre, period.data());
        samples.add(start, Clock::now());
    }
    speex_preprocess_state_destroy(pre);
    samples.report(state);
}

void resamplerAlone(benchmark::State &state)
{
    const std::vector<int16_t> voice = speech();
    const size_t periods = voice.size() / kCapturePeriod;
    if (periods == 0) {
        state.SkipWithError("no speech");
        return;
    }
    int error = 0;
    SpeexResamplerState *resampler = speex_resampler_init(1, kCaptureRate, 16000, 10, &error);
    std::vector<int16_t> out(2 * kCapturePeriod);
    bench::Samples samples("recording.resampler");
    size_t i = 0;
    for (auto _ : state) {
        spx_uint32_t inFrames = kCapturePeriod;
        spx_uint32_t outFrames = static_cast<spx_uint32_t>(out.size());
        const Clock::time_point start = Clock::now();
        speex_resampler_process_int(resampler, 0, voice.data() + (i++ % periods) * kCapturePeriod, &inFrames,
                                    out.data(), &outFrames);
        samples.add(start, Clock::now());
    }
    speex_resampler_destroy(resampler);
    samples.report(state);
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    const char *sockets = std::getenv("VEXA_BENCH_SOCKETS");
    const char *voice = std::getenv("VEXA_BENCH_SPEECH");
    if (!sockets || !voice) {
        std::fprintf(stderr, "bench: VEXA_BENCH_SOCKETS and VEXA_BENCH_SPEECH must be set "
                             "(bench/audio_roads.py sets them)\n");
        return 2;
    }
    g_sockets = sockets;
    g_speech = voice;
    benchmark::RegisterBenchmark("audio/playback", playback)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("audio/recording_16k", [](benchmark::State &s) { recording(s, 16000, "16000"); })
        ->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("audio/recording_8k", [](benchmark::State &s) { recording(s, 8000, "8000"); })
        ->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("audio/recording_48k", [](benchmark::State &s) { recording(s, 48000, "48000"); })
        ->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("audio/denoiser_alone", denoiserAlone)->Iterations(1500)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("audio/resampler_alone", resamplerAlone)->Iterations(1500)->Unit(benchmark::kMicrosecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
