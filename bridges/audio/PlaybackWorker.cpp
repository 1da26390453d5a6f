/*
 * Runs the playback bridge on a worker thread. initData() accepts each client, checks its one-word
 * header and opens the ALSA device for that client. It then pairs awaitClient() with
 * receiveExactly() for each 3840-byte chunk and plays it through playChunk(). The PcmRecord lives
 * only while a client is served, so every client opens the device anew after the previous one
 * closed it. DeviceBackoff spaces those opens after failures.
 */
#include "PlaybackWorker.h"

#include "AudioTimeouts.h"
#include "SysLog.h"
#include "full/UnixStream.h"

#include "wire/AudioClientHeader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <thread>

namespace vexa::audio {

namespace AudioClientHeader = vexa::wire::AudioClientHeader;

namespace {

// Requested device buffer: 3840 frames, which at 48 kHz is 80 ms, or four 960-frame chunks.
constexpr snd_pcm_uframes_t kBufferFrames = 3840;
// Recoveries (underrun, suspend, a call that wrote nothing) within one chunk.
constexpr int kMaxRecoveriesPerChunk = 10;

} // namespace

// One chunk buffer is reused for every receive and write.
PlaybackWorker::PlaybackWorker(QObject *parent)
    : QObject(parent)
    , m_socket("PlaybackWorker", "PlaybackWorker: Error accepting connection.")
    , m_chunk(kChunkBytes, '\0')
{
}

PlaybackWorker::~PlaybackWorker()
{
    // closeDevice() handles a null record, and the client pointer is null unless a client is being
    // served.
    closeDevice();
    delete m_client;
}

// Precondition: the caller has just made m_pcm. On failure the handle is closed and nulled, and
// the caller discards the record.
bool PlaybackWorker::openDevice()
{
    if (!m_pcm) {
        vexa::SysLog::log(LOG_ERR, "PlaybackWorker: Invalid record handle!");
        return false;
    }
    PcmRecord &pcm = *m_pcm;
    if (snd_pcm_open(&pcm.handle, "default", SND_PCM_STREAM_PLAYBACK, 0) < 0) {
        vexa::SysLog::log(LOG_ERR, "PlaybackWorker: Open default PCM device failed!");
        pcm.handle = nullptr;
        return false;
    }
    // Used after snd_pcm_open succeeded: closes the handle again so that a failed setup leaves
    // nothing open.
    auto fail = [&pcm](const char *message) {
        vexa::SysLog::log(LOG_ERR, "%s", message);
        snd_pcm_close(pcm.handle);
        pcm.handle = nullptr;
        return false;
    };

    // Stack storage sized by ALSA is released when the function returns, so no free is needed on
    // any path.
    snd_pcm_hw_params_t *hw = static_cast<snd_pcm_hw_params_t *>(alloca(snd_pcm_hw_params_sizeof()));
    memset(hw, 0, snd_pcm_hw_params_sizeof());
    if (snd_pcm_hw_params_any(pcm.handle, hw) < 0)
        return fail("PlaybackWorker: snd_pcm_hw_params_any fail!");
    if (snd_pcm_hw_params_set_access(pcm.handle, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0)
        return fail("PlaybackWorker: set pcm hw params failed!");
    if (snd_pcm_hw_params_set_format(pcm.handle, hw, pcm.format) < 0)
        return fail("PlaybackWorker: set pcm hw params format failed!");
    if (snd_pcm_hw_params_set_channels(pcm.handle, hw, pcm.channels) < 0)
        return fail("PlaybackWorker: set pcm hw params channel failed!");
    // The rate is updated to what the device grants, which may differ from 48000.
    if (snd_pcm_hw_params_set_rate_near(pcm.handle, hw, &pcm.rate, nullptr) < 0)
        return fail("PlaybackWorker: set pcm hw params rate failed!");

    vexa::SysLog::log(LOG_DEBUG, "PlaybackWorker: set sample_rate: %d", pcm.rate);
    pcm.bitsPerSample = snd_pcm_format_physical_width(pcm.format);
    // With the defaults this is 16 × 2 / 8 = 4 bytes per frame.
    pcm.bytesPerFrame = pcm.bitsPerSample * pcm.channels / 8;
    vexa::SysLog::log(LOG_DEBUG, "PlaybackWorker: bits_per_sample = %d, sample_bytes = %d",
                      static_cast<int>(pcm.bitsPerSample), static_cast<int>(pcm.bytesPerFrame));

    snd_pcm_uframes_t bufferFrames = kBufferFrames;
    if (snd_pcm_hw_params_set_buffer_size_near(pcm.handle, hw, &bufferFrames) < 0)
        return fail("PlaybackWorker: snd_pcm_hw_params_set_buffer_size_near fail!");
    // With 4-byte frames and a granted buffer of 3840 frames, this requests 960 frames, one chunk;
    // the device may grant a different size.
    snd_pcm_uframes_t periodFrames = bufferFrames / static_cast<snd_pcm_uframes_t>(pcm.bytesPerFrame);
    if (snd_pcm_hw_params_set_period_size_near(pcm.handle, hw, &periodFrames, nullptr) < 0)
        return fail("PlaybackWorker: snd_pcm_hw_params_set_period_size_near fail!");
    if (snd_pcm_hw_params(pcm.handle, hw) < 0)
        return fail("PlaybackWorker: snd_pcm_hw_params fail.\n");

    snd_pcm_sw_params_t *sw = static_cast<snd_pcm_sw_params_t *>(alloca(snd_pcm_sw_params_sizeof()));
    memset(sw, 0, snd_pcm_sw_params_sizeof());
    snd_pcm_sw_params_current(pcm.handle, sw);
    if (snd_pcm_sw_params_set_avail_min(pcm.handle, sw, periodFrames) < 0)
        return fail("PlaybackWorker: snd_pcm_sw_params_set_avail_min fail!");
    // With both thresholds at the buffer size, playback starts only once the buffer has filled,
    // and it stops with an underrun (EPIPE on the next write) when the buffer runs empty.
    if (snd_pcm_sw_params_set_start_threshold(pcm.handle, sw, bufferFrames) < 0)
        return fail("PlaybackWorker: snd_pcm_sw_params_set_start_threshold fail!");
    if (snd_pcm_sw_params_set_stop_threshold(pcm.handle, sw, bufferFrames) < 0)
        return fail("PlaybackWorker: snd_pcm_sw_params_set_stop_threshold fail!");
    if (snd_pcm_sw_params(pcm.handle, sw) < 0)
        return fail("PlaybackWorker: snd_pcm_sw_params fail.\n");
    return true;
}

void PlaybackWorker::closeDevice()
{
    if (!m_pcm)
        return;
    if (m_pcm->handle) {
        // Queued frames are dropped rather than drained, so the close does not block.
        snd_pcm_drop(m_pcm->handle);
        snd_pcm_close(m_pcm->handle);
    }
    // Clearing the record makes the next client open the device again.
    m_pcm.reset();
}

bool PlaybackWorker::playChunk()
{
    snd_pcm_t *handle = m_pcm->handle;
    // With the defaults, 3840 / 4 = 960 frames per chunk.
    const auto frames = static_cast<snd_pcm_uframes_t>(kChunkBytes / m_pcm->bytesPerFrame);
    snd_pcm_uframes_t written = 0;
    // Each recovery writes what is left of the chunk again; a device that
    // keeps failing after it recovered is given up like a failing one.
    for (int recoveries = 0; written < frames;) {
        const snd_pcm_sframes_t result =
            snd_pcm_writei(handle, m_chunk.constData() + written * m_pcm->bytesPerFrame, frames - written);
        if (result > 0) {
            if (static_cast<snd_pcm_uframes_t>(result) < frames - written)
                vexa::SysLog::log(LOG_ERR, "PlaybackWorker: short write! writed %d frames. frames = %d",
                                  static_cast<int>(result), static_cast<int>(frames - written));
            written += static_cast<snd_pcm_uframes_t>(result);
            continue;
        }
        // Every non-positive result counts as a recovery, including a write that returned 0, so
        // the eleventh such result within one chunk ends the client.
        if (++recoveries > kMaxRecoveriesPerChunk) {
            vexa::SysLog::log(LOG_ERR, "PlaybackWorker: the PCM device keeps failing (%s); the client is ended.",
                              snd_strerror(static_cast<int>(result)));
            return false;
        }
        // An underrun is cleared by preparing the device again; the loop then rewrites the rest of
        // the chunk.
        if (result == -EPIPE) {
            if (snd_pcm_prepare(handle) < 0) {
                vexa::SysLog::log(LOG_CRIT, "PlaybackWorker: Can't recovery from underrun!");
                return false;
            }
            continue;
        }
        if (result == -ESTRPIPE) {
            vexa::SysLog::log(LOG_ERR, "PlaybackWorker: snd_pcm_writei error(%d) occured!", static_cast<int>(result));
            // A device that stays suspended is waited for a bounded time,
            // then prepared anew.
            int resumed = snd_pcm_resume(handle);
            // The first call comes before the loop, so there are at most 50 calls with 49 pauses
            // of 100 ms in between, about 4.9 s.
            for (int tries = 1; resumed == -EAGAIN && tries < kResumeTries; ++tries) {
                std::this_thread::sleep_for(kResumePause);
                resumed = snd_pcm_resume(handle);
            }
            // If the resume did not succeed, preparing the device still lets writing go on.
            if (resumed >= 0 || snd_pcm_prepare(handle) >= 0)
                continue;
            vexa::SysLog::log(LOG_CRIT, "PlaybackWorker: Can't recovery from underrun!");
            return false;
        }
        if (result == 0)
            continue;
        // Any other error (the device gone, for one) ends the client: the
        // next one opens the device afresh.
        vexa::SysLog::log(LOG_ERR, "PlaybackWorker: snd_pcm_writei failed: %s", snd_strerror(static_cast<int>(result)));
        return false;
    }
    return true;
}

void PlaybackWorker::initData()
{
    // Only a socket that is listening gets served; otherwise the slot returns at once.
    if (m_socket.listen("vexa_audio_playback") != bridge::Listening::Yes)
        return;

    for (;;) {
        m_client = m_socket.nextClient();

        int32_t clientType = -1;
        // The header word is bounded from now, that is, from the moment the client was handed out.
        if (!readHeaderWord(*m_client, &clientType, std::chrono::steady_clock::now())) {
            reportBadClient(m_badClients, LOG_ERR, "PlaybackWorker: Error reading client type info.",
                            "Error reading client info\n");
            endClient(m_client);
            continue;
        }
        // A well-formed header of another type is logged only at debug level, still through the
        // throttle.
        if (clientType != AudioClientHeader::kPlaybackType) {
            reportBadClient(m_badClients, LOG_DEBUG, "PlaybackWorker: client type info is not PLAYBACK.", nullptr);
            endClient(m_client);
            continue;
        }

        if (!m_pcm) {
            // This may sleep, which holds the just-accepted client waiting until the backoff
            // allows another open.
            m_openBackoff.waitTurn();
            m_pcm = std::make_unique<PcmRecord>();
            if (!openDevice()) {
                m_pcm.reset();
                m_openBackoff.failed();
                // Without a device the client cannot be served; closing it
                // tells it so instead of leaving it connected for good.
                endClient(m_client);
                continue;
            }
            m_openBackoff.succeeded();
        }

        // A pause before a chunk is no fault; a chunk begun must come whole
        // within the record bound.
        while (m_socket.awaitClient(*m_client, POLLIN) == AudioSocket::Wait::Ready) {
            // A chunk that has begun must arrive whole within the record bound of 2000 ms.
            if (!m_client->receiveExactly(m_chunk.data(), kChunkBytes)) {
                vexa::SysLog::log(LOG_ERR, "PlaybackWorker: Failed to read data from playback socket.");
                fprintf(stderr, "Failed to read data from playback socket.\n");
                break;
            }
            if (!playChunk())
                break;
        }
        // Both the client and the device are released after each client, whether it failed, closed
        // or gave way.
        endClient(m_client);
        closeDevice();
    }
}

} // namespace vexa::audio
