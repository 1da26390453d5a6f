#pragma once

#include "AudioSocket.h"
#include "DeviceBackoff.h"
#include "LogThrottle.h"

#include <QByteArray>
#include <QObject>

#include <alsa/asoundlib.h>

#include <cstdint>
#include <memory>

namespace vexa::bridge {
namespace full {
class UnixStream;
}
} // namespace vexa::bridge

namespace vexa::audio {

// Plays the container's sound: serves "vexa_audio_playback", one client at a
// time, and writes its stereo S16 stream to the host's default ALSA device in
// chunks of 20 ms. A stream that pauses between chunks keeps its client's
// place until someone else waits (AudioSocket).
class PlaybackWorker : public QObject
{
    Q_OBJECT
public:
    explicit PlaybackWorker(QObject *parent = nullptr);
    ~PlaybackWorker() override;

    static constexpr int kChunkBytes = 3840;

public slots:
    // Runs the socket loop on the worker's thread; returns only when there is
    // no socket to serve.
    void initData();

private:
    struct PcmRecord
    {
        snd_pcm_t *handle = nullptr;
        unsigned channels = 2;
        unsigned rate = 48000;
        snd_pcm_format_t format = SND_PCM_FORMAT_S16_LE;
        int64_t bitsPerSample = 0;
        int64_t bytesPerFrame = 0;
    };

    bool openDevice();
    void closeDevice();
    // Writes the whole chunk to the device, recovering from underruns and
    // suspends; false when the client has to end.
    bool playChunk();

    AudioSocket m_socket;
    std::unique_ptr<PcmRecord> m_pcm;
    QByteArray m_chunk;
    bridge::full::UnixStream *m_client = nullptr;
    DeviceBackoff m_openBackoff;
    LogThrottle m_badClients;
};

} // namespace vexa::audio
