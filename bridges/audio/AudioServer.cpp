#include "AudioServer.h"

#include "PlaybackWorker.h"
#include "RecordingWorker.h"
#include "ThreadPool.h"

#include <QThread>

AudioServer::AudioServer(QObject *parent) : QObject(parent) {}

void AudioServer::onInit()
{
    m_playback = new PlaybackWorker;
    QThread *playbackThread = ThreadPool::instance()->createThread();
    m_playback->moveToThread(playbackThread);
    connect(playbackThread, &QThread::started, m_playback, &PlaybackWorker::initData);
    playbackThread->start();

    m_recording = new RecordingWorker;
    QThread *recordingThread = ThreadPool::instance()->createThread();
    m_recording->moveToThread(recordingThread);
    connect(recordingThread, &QThread::started, m_recording, &RecordingWorker::initData);
    recordingThread->start();
}
