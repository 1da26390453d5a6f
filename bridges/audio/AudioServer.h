#pragma once

#include <QObject>

namespace vexa::audio {

class PlaybackWorker;
class RecordingWorker;

// Starts the playback and the recording worker, each on a pool thread of its
// own; its own thread then only idles.
class AudioServer : public QObject
{
    Q_OBJECT
public:
    explicit AudioServer(QObject *parent = nullptr);

public slots:
    void onInit();

private:
    PlaybackWorker *m_playback = nullptr;
    RecordingWorker *m_recording = nullptr;
};

} // namespace vexa::audio
