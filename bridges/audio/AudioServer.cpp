#include "AudioServer.h"

#include "PlaybackWorker.h"
#include "RecordingWorker.h"
#include "ThreadPool.h"

#include <QThread>

namespace vexa::audio {

AudioServer::AudioServer(QObject *parent) : QObject(parent) {}

void AudioServer::onInit()
{
    m_playback = new PlaybackWorker;
    QThread *playbackThread = vexa::bridge::ThreadPool::instance()->createThread();
    m_playback->moveToThread(playbackThread);
    connect(playbackThread, &QThread::started, m_playback, &PlaybackWorker::initData);
    playbackThread->start();

    m_recording = new RecordingWorker;
    QThread *recordingThread = vexa::bridge::ThreadPool::instance()->createThread();
    m_recording->moveToThread(recordingThread);
    connect(recordingThread, &QThread::started, m_recording, &RecordingWorker::initData);
    recordingThread->start();
}

} // namespace vexa::audio
