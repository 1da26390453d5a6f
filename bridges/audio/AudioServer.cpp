/*
 * Starts the playback and recording workers when onInit runs, handing each worker and its initData
 * to the shared thread pool.
 */
#include "AudioServer.h"

#include "PlaybackWorker.h"
#include "RecordingWorker.h"
#include "ThreadPool.h"

namespace vexa::audio {

// Both worker pointers stay null until onInit runs.
AudioServer::AudioServer(QObject *parent) : QObject(parent) {}

void AudioServer::onInit()
{
    m_playback = new PlaybackWorker;
    vexa::bridge::ThreadPool::instance()->start(m_playback, &PlaybackWorker::initData);
    m_recording = new RecordingWorker;
    vexa::bridge::ThreadPool::instance()->start(m_recording, &RecordingWorker::initData);
}

} // namespace vexa::audio
