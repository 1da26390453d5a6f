#pragma once

#include "AudioSocket.h"
#include "DeviceBackoff.h"
#include "LogThrottle.h"

#include <QByteArray>
#include <QList>
#include <QObject>

#include <alsa/asoundlib.h>
#include <speex/speex_preprocess.h>
#include <speex/speex_resampler.h>

#include <cstdint>
#include <memory>

namespace vexa::bridge {
namespace full {
class UnixStream;
}
} // namespace vexa::bridge

namespace vexa::audio {

// Carries the host's microphone to the container: serves
// "vexa_audio_recording", one client at a time, captures mono S16 at 48000 Hz,
// cleans it up and resamples it to the rate the client asked for. A client
// that stops reading keeps its place until someone else waits (AudioSocket).
class RecordingWorker : public QObject
{
    Q_OBJECT
public:
    explicit RecordingWorker(QObject *parent = nullptr);
    ~RecordingWorker() override;

public slots:
    // Runs the socket loop on the worker's thread; returns only when there is
    // no socket to serve.
    void initData();

private:
    struct CaptureRecord
    {
        snd_pcm_t *handle = nullptr;
        uint32_t channels = 0;
        uint32_t rate = 0;
        uint32_t format = 0;
        int64_t bitsPerSample = 0;
        int64_t bytesPerFrame = 0;
        int64_t bytesPerPeriod = 0;
        uint32_t periodSize = 0;
        uint32_t bufferSize = 0;
    };

    bool openDevice();
    void closeDevice();
    void destroyPreprocessor();
    void destroyResampler();
    // Makes or drops the preprocessor and the resampler for the client's rate.
    void prepareProcessing();
    // Streams captured periods to the client until it or the device fails,
    // or it gives its place to a newcomer.
    void serveClient();

    QList<snd_pcm_format_t> m_fallbackFormats;
    AudioSocket m_socket;
    std::unique_ptr<CaptureRecord> m_record;
    QByteArray m_captureBuffer;
    int32_t m_clientSampleRate = 0;
    int32_t m_requestedFormat = SND_PCM_FORMAT_S16_LE;
    bridge::full::UnixStream *m_client = nullptr;
    SpeexResamplerState *m_resampler = nullptr;
    SpeexPreprocessState *m_preprocessor = nullptr;

    QByteArray m_outputBuffer;
    int m_readsWithoutData = 0;
    DeviceBackoff m_openBackoff;
    LogThrottle m_badClients;
};

} // namespace vexa::audio
