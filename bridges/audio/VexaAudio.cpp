/*
 * Creates the audio server, starts it on a pool thread through startWorker, and quits the event
 * loop when asked to stop over D-Bus.
 */
#include "VexaAudio.h"

#include "AudioServer.h"

#include <QCoreApplication>

namespace vexa::audio {

VexaAudio::VexaAudio(QObject *parent) : ContainerBridge(parent) {}

VexaAudio::~VexaAudio()
{
    if (m_server)
        m_server->deleteLater();
}

void VexaAudio::startServer()
{
    m_server = new AudioServer;
    startWorker(m_server, &AudioServer::onInit);
}

void VexaAudio::start() {}

void VexaAudio::stop()
{
    // This makes app->exec() in main return, after which main releases the lock.
    QCoreApplication::quit();
}

} // namespace vexa::audio
