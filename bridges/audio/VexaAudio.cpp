#include "VexaAudio.h"

#include "AudioServer.h"
#include "ContainerStopWatcher.h"
#include "Daemon.h"
#include "ThreadPool.h"

#include <QCoreApplication>
#include <QThread>

namespace vexa::audio {

VexaAudio::VexaAudio(QObject *parent) : QObject(parent) {}

VexaAudio::~VexaAudio()
{
    if (m_server)
        m_server->deleteLater();
}

void VexaAudio::startServer()
{
    m_server = new AudioServer;
    QThread *thread = vexa::bridge::ThreadPool::instance()->createThread();
    m_server->moveToThread(thread);
    connect(thread, &QThread::started, m_server, &AudioServer::onInit);
    thread->start();

    vexa::ContainerStopWatcher::connect(this, SLOT(onStopApplication(QString)));
}

void VexaAudio::start() {}

void VexaAudio::stop()
{
    QCoreApplication::quit();
}

void VexaAudio::onStopApplication(QString container)
{
    if (vexa::ContainerStopWatcher::isOwnContainer(container))
        vexa::Daemon::endProcess(0);
}

} // namespace vexa::audio
