/*
 * Runs the recording bridge on a worker thread. initData() reads a two-word header (the type, then
 * a rate word decoded by recordingRate) within one shared time bound. It then opens the mono ALSA
 * capture device when none is open and calls prepareProcessing() to set up the Speex preprocessor
 * and resampler for that rate. serveClient() reads one period at a time, cleans it, resamples it
 * if needed and sends it with AudioSocket::send(). The device and preprocessor are released after
 * each client; the resampler is kept and reused only while its rates still match.
 */
#include "RecordingWorker.h"

#include "AudioTimeouts.h"
#include "SysLog.h"
#include "full/UnixStream.h"

#include "wire/AudioClientHeader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

namespace vexa::audio {

namespace AudioClientHeader = vexa::wire::AudioClientHeader;

namespace {

constexpr unsigned kCaptureRate = 48000;
// 1920 frames is 40 ms at 48 kHz; the buffer of 15360 frames holds eight such periods, 320 ms.
constexpr uint32_t kPeriodFrames = 1920;
constexpr uint32_t kBufferFrames = 15360;
// Speex resampler quality runs from 0 to 10, and this picks the top setting.
constexpr int kResamplerQuality = 10;

} // namespace

// The order of this list decides which fallback is tried first.
RecordingWorker::RecordingWorker(QObject *parent)
    : QObject(parent)
    , m_fallbackFormats{SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S8}
    , m_socket("RecordingWorker", "RecordingWorker: Error accepting connection")
{
}

// The destructor also destroys the resampler, which closeDevice() keeps.
RecordingWorker::~RecordingWorker()
{
    closeDevice();
    delete m_client;
    destroyResampler();
}

// Precondition: the caller has just made m_record. On every return, the malloc'd hw params are
// freed, and on failure the handle is closed and nulled.
bool RecordingWorker::openDevice()
{
    if (!m_record) {
        vexa::SysLog::log(LOG_ERR, "RecordingWorker: Invalid record handle!");
        return false;
    }
    CaptureRecord &rec = *m_record;
    // Period and buffer requests are reset for each open, since earlier grants were written into
    // the record.
    rec.periodSize = kPeriodFrames;
    rec.bufferSize = kBufferFrames;

    snd_pcm_hw_params_t *hw = nullptr;
    if (snd_pcm_hw_params_malloc(&hw) < 0) {
        vexa::SysLog::log(LOG_ERR, "RecordingWorker: hw params malloc failed!");
        return false;
    }
    if (snd_pcm_open(&rec.handle, "default", SND_PCM_STREAM_CAPTURE, 0) < 0) {
        vexa::SysLog::log(LOG_ERR, "RecordingWorker: Open default PCM device failed!");
        rec.handle = nullptr;
        snd_pcm_hw_params_free(hw);
        return false;
    }
    auto fail = [&rec, hw](const char *message) {
        vexa::SysLog::log(LOG_ERR, "%s", message);
        snd_pcm_hw_params_free(hw);
        snd_pcm_close(rec.handle);
        rec.handle = nullptr;
        return false;
    };

    if (snd_pcm_hw_params_any(rec.handle, hw) < 0)
        return fail("RecordingWorker: snd_pcm_hw_params_any fail!");
    if (snd_pcm_hw_params_set_access(rec.handle, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0)
        return fail("RecordingWorker: set pcm hw params failed!");

    auto format = static_cast<snd_pcm_format_t>(m_requestedFormat);
    // test_format returns 0 when the format is supported, so any other result means the requested
    // format is not.
    if (snd_pcm_hw_params_test_format(rec.handle, hw, format) != 0) {
        vexa::SysLog::log(LOG_WARNING, "RecordingWorker: client requested sample format is not supported! choose another one!");
        // Only 16-bit capture is offered: the preprocessor and the resampler
        // work on 16-bit samples, so S8 in the list counts as none found.
        format = SND_PCM_FORMAT_UNKNOWN;
        for (snd_pcm_format_t candidate : qAsConst(m_fallbackFormats)) {
            if (snd_pcm_hw_params_test_format(rec.handle, hw, candidate) == 0) {
                format = candidate;
                break;
            }
        }
        // S8 is treated as a failure even when the device offers it.
        if (format == SND_PCM_FORMAT_UNKNOWN || format == SND_PCM_FORMAT_S8)
            return fail("RecordingWorker: Can't find any supported sample format!");
    }
    if (snd_pcm_hw_params_set_format(rec.handle, hw, format) < 0)
        return fail("RecordingWorker: set pcm hw params format failed!");
    rec.format = static_cast<uint32_t>(format);

    rec.channels = 1;
    if (snd_pcm_hw_params_set_channels(rec.handle, hw, rec.channels) < 0)
        return fail("RecordingWorker: set pcm hw params channel failed!");
    unsigned rate = kCaptureRate;
    if (snd_pcm_hw_params_set_rate_near(rec.handle, hw, &rate, nullptr) < 0)
        return fail("RecordingWorker: set pcm hw params rate failed!");
    // The granted rate may differ from 48000; prepareProcessing() resamples from this value.
    rec.rate = rate;

    snd_pcm_uframes_t period = rec.periodSize;
    if (snd_pcm_hw_params_set_period_size_near(rec.handle, hw, &period, nullptr) < 0)
        return fail("RecordingWorker: set pcm hw params period size failed!");
    // The granted period drives the read size, the buffers and the preprocessor frame size.
    if (period != rec.periodSize) {
        vexa::SysLog::log(LOG_WARNING, "RecordingWorker: Period size %d is not supported, using %d instead.",
                          static_cast<int>(rec.periodSize), static_cast<int>(period));
        rec.periodSize = static_cast<uint32_t>(period);
    }
    snd_pcm_uframes_t buffer = rec.bufferSize;
    if (snd_pcm_hw_params_set_buffer_size_near(rec.handle, hw, &buffer) < 0)
        return fail("RecordingWorker: set pcm hw params buffer size failed!");
    if (buffer != rec.bufferSize) {
        vexa::SysLog::log(LOG_WARNING, "RecordingWorker: Buffer size %d is not supported, using %d instead.",
                          static_cast<int>(rec.bufferSize), static_cast<int>(buffer));
        rec.bufferSize = static_cast<uint32_t>(buffer);
    }

    if (snd_pcm_hw_params(rec.handle, hw) < 0)
        return fail("RecordingWorker: snd_pcm_hw_params fail.");
    rec.bitsPerSample = snd_pcm_format_physical_width(format);
    // For S16 mono this is 16 / 8 × 1 = 2 bytes, so a 1920-frame period takes 3840 bytes.
    rec.bytesPerFrame = rec.bitsPerSample / 8 * rec.channels;
    rec.bytesPerPeriod = rec.bytesPerFrame * rec.periodSize;
    // The capture buffer holds exactly one period, which is what each snd_pcm_readi asks for.
    m_captureBuffer = QByteArray(static_cast<int>(rec.bytesPerPeriod), '\0');

    // Capture is started explicitly instead of waiting for the first read.
    if (snd_pcm_start(rec.handle) < 0)
        return fail("RecordingWorker: snd_pcm_start fail.");
    // The hw params are freed only after the start, because the fail lambda also frees them if the
    // start fails.
    snd_pcm_hw_params_free(hw);
    return true;
}

void RecordingWorker::closeDevice()
{
    if (m_record) {
        if (m_record->handle)
            snd_pcm_close(m_record->handle);
        m_record.reset();
    }
    // The preprocessor is made for the device's period and rate, so it goes with the device.
    destroyPreprocessor();
}

void RecordingWorker::destroyPreprocessor()
{
    if (m_preprocessor) {
        speex_preprocess_state_destroy(m_preprocessor);
        m_preprocessor = nullptr;
    }
}

void RecordingWorker::destroyResampler()
{
    if (m_resampler) {
        speex_resampler_destroy(m_resampler);
        m_resampler = nullptr;
    }
}

void RecordingWorker::prepareProcessing()
{
    // A rate of 0 gets no resampler and no new preprocessor; with the device just reopened,
    // periods are then sent exactly as captured.
    if (m_clientSampleRate == 0) {
        destroyResampler();
        return;
    }
    const CaptureRecord &rec = *m_record;
    // Noise suppression is set to -25 dB and automatic gain to a target of 16000, with dereverb
    // turned off.
    if (!m_preprocessor) {
        m_preprocessor = speex_preprocess_state_init(static_cast<int>(rec.periodSize),
                                                     static_cast<int>(rec.rate));
        int on = 1, off = 0, suppressDb = -25;
        float agcLevel = 16000.0f, zero = 0.0f;
        speex_preprocess_ctl(m_preprocessor, SPEEX_PREPROCESS_SET_DENOISE, &on);
        speex_preprocess_ctl(m_preprocessor, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppressDb);
        speex_preprocess_ctl(m_preprocessor, SPEEX_PREPROCESS_SET_AGC, &on);
        speex_preprocess_ctl(m_preprocessor, SPEEX_PREPROCESS_SET_AGC_LEVEL, &agcLevel);
        speex_preprocess_ctl(m_preprocessor, SPEEX_PREPROCESS_SET_DEREVERB, &off);
        speex_preprocess_ctl(m_preprocessor, SPEEX_PREPROCESS_SET_DEREVERB_DECAY, &zero);
        speex_preprocess_ctl(m_preprocessor, SPEEX_PREPROCESS_SET_DEREVERB_LEVEL, &zero);
    }
    const auto clientRate = static_cast<spx_uint32_t>(m_clientSampleRate);
    if (m_resampler) {
        spx_uint32_t in = 0, out = 0;
        speex_resampler_get_rate(m_resampler, &in, &out);
        // A resampler left from an earlier client is kept only if both its input and output rates
        // still match.
        if (in != rec.rate || out != clientRate)
            destroyResampler();
    }
    // When the device and client rates are equal, no resampler is made and periods pass through
    // unchanged.
    if (!m_resampler && rec.rate != clientRate) {
        int error = 0;
        m_resampler = speex_resampler_init(rec.channels, rec.rate, clientRate, kResamplerQuality, &error);
        if (error != RESAMPLER_ERR_SUCCESS && m_resampler) {
            vexa::SysLog::log(LOG_ERR, "RecordingWorker: speex_resampler_init failed!");
            destroyResampler();
        }
    }
    // One period resampled to the client's rate, from the rate the device
    // granted (a low one gives many output frames per input frame), with
    // room for the filter's own latency.
    const int64_t outFrames = int64_t(rec.periodSize) * clientRate / std::max<uint32_t>(rec.rate, 1) + 256;
    const int64_t outBytes = std::max<int64_t>(outFrames * rec.bytesPerFrame, 2 * rec.bytesPerPeriod);
    // The buffer only grows, so a size set for an earlier client or at open is kept when it is
    // larger.
    if (m_outputBuffer.size() < outBytes)
        m_outputBuffer = QByteArray(static_cast<int>(outBytes), '\0');
}

void RecordingWorker::serveClient()
{
    const CaptureRecord &rec = *m_record;
    auto *capture = reinterpret_cast<spx_int16_t *>(m_captureBuffer.data());
    for (;;) {
        // Reads one period into the capture buffer; n is the number of frames read, or a negative
        // error.
        const snd_pcm_sframes_t n = snd_pcm_readi(rec.handle, capture, rec.periodSize);
        if (n <= 0) {
            if (n == -EAGAIN) {
                // EAGAIN waits up to 100 ms for the device, then still counts as an empty read.
                snd_pcm_wait(rec.handle, static_cast<int>(kCaptureDeviceWait.count()));
            } else if (n == -EPIPE) {
                vexa::SysLog::log(LOG_WARNING, "RecordingWorker: An overrun has occurred, some samples were lost!");
                // After an overrun the device is prepared and started again, and the pass counts
                // as an empty read.
                if (snd_pcm_prepare(rec.handle) < 0) {
                    vexa::SysLog::log(LOG_ERR, "RecordingWorker: snd_pcm_prepare failed!");
                    return;
                }
                if (snd_pcm_start(rec.handle) < 0) {
                    vexa::SysLog::log(LOG_ERR, "RecordingWorker: snd_pcm_start failed!");
                    return;
                }
            } else if (n < 0) {
                vexa::SysLog::log(LOG_ERR, "RecordingWorker: read pcm device failed!");
                return;
            }
            // With a 20 ms pause after each empty read, 500 of them in a row take about ten
            // seconds before the client is ended.
            if (m_readsWithoutData == kEmptyCaptureReadsLimit) {
                vexa::SysLog::log(LOG_ERR, "RecordingWorker: Failed to read recording data from microphone.");
                fprintf(stderr, "RecordingWorker: Failed to read recording data from microphone.\n");
                m_readsWithoutData = kEmptyCaptureReadsLimit + 1;
                return;
            }
            ++m_readsWithoutData;
            std::this_thread::sleep_for(kEmptyCapturePause);
            continue;
        }

        // Runs in place on the captured period, before any resampling.
        if (m_preprocessor)
            speex_preprocess_run(m_preprocessor, capture);
        AudioSocket::Sent sent = AudioSocket::Sent::Whole;
        if (!m_resampler) {
            // Without a resampler exactly the n frames read are sent, n × bytesPerFrame bytes.
            sent = m_socket.send(*m_client, capture, static_cast<size_t>(n * rec.bytesPerFrame));
        } else {
            // The whole period goes through the resampler, in as many passes
            // as the output buffer needs: input left over would be lost.
            const spx_int16_t *in = capture;
            auto left = static_cast<spx_uint32_t>(n);
            auto *out = reinterpret_cast<spx_int16_t *>(m_outputBuffer.data());
            while (left > 0 && sent == AudioSocket::Sent::Whole) {
                spx_uint32_t inFrames = left;
                auto outFrames = static_cast<spx_uint32_t>(m_outputBuffer.size() / rec.bytesPerFrame);
                // inFrames and outFrames come back as the frames consumed and produced; a pass
                // that consumed nothing stops the loop rather than spinning on it.
                if (speex_resampler_process_int(m_resampler, 0, in, &inFrames, out, &outFrames) != 0
                    || inFrames == 0)
                    break;
                // Each pass is sent before the next one overwrites the output buffer.
                sent = m_socket.send(*m_client, out, outFrames * static_cast<size_t>(rec.bytesPerFrame));
                in += inFrames;
                left -= inFrames;
            }
        }
        // GaveWay returns without a log, since the client was replaced rather than broken.
        if (sent == AudioSocket::Sent::GaveWay)
            return;
        if (sent == AudioSocket::Sent::Failed) {
            vexa::SysLog::log(LOG_ERR, "RecordingWorker: Failed to write data to recording stream.");
            fprintf(stderr, "Failed to write data to recording stream.\n");
            return;
        }
        // Only a period that was fully sent resets the count of empty reads.
        m_readsWithoutData = 0;
    }
}

void RecordingWorker::initData()
{
    if (m_socket.listen("vexa_audio_recording") != bridge::Listening::Yes)
        return;
    // The empty-read count is set to zero once, here, and after that only by a sent period.
    m_readsWithoutData = 0;

    for (;;) {
        m_client = m_socket.nextClient();

        // Both words of the header within one client record time-out.
        const auto accepted = std::chrono::steady_clock::now();
        int32_t value = -1;
        if (!readHeaderWord(*m_client, &value, accepted)) {
            reportBadClient(m_badClients, LOG_ERR, "RecordingWorker: Error reading client type info.",
                            "Error reading client info\n");
            endClient(m_client);
            continue;
        }
        // A client of another type is ended without any report.
        if (value != AudioClientHeader::kRecordingType) {
            endClient(m_client);
            continue;
        }
        if (!readHeaderWord(*m_client, &value, accepted)) {
            reportBadClient(m_badClients, LOG_ERR, "RecordingWorker: Error reading client samplerate.",
                            "Error reading client samplerate\n");
            endClient(m_client);
            continue;
        }
        // A client's rate of 0 turns resampling off in prepareProcessing().
        m_clientSampleRate = AudioClientHeader::recordingRate(value);

        if (!m_record) {
            m_openBackoff.waitTurn();
            m_record = std::make_unique<CaptureRecord>();
            if (!openDevice()) {
                // The record and its preprocessor are dropped, so the next client tries a fresh
                // open after the backoff.
                m_record.reset();
                destroyPreprocessor();
                m_openBackoff.failed();
                // Without a device the client cannot be served; closing it
                // tells it so instead of leaving it connected for good.
                endClient(m_client);
                continue;
            }
            m_openBackoff.succeeded();
            // The output buffer starts at two periods; prepareProcessing() grows it if the
            // client's rate needs more.
            m_outputBuffer = QByteArray(static_cast<int>(2 * m_record->bytesPerPeriod), '\0');
        }
        // prepareProcessing() needs the record's granted rate and period, so it runs after the
        // open.
        prepareProcessing();
        serveClient();
        endClient(m_client);
        // The device is closed after each client, so the next client waits on the backoff and
        // opens it again.
        closeDevice();
    }
}

} // namespace vexa::audio
