#include "VexaAudio.h"

#include "AudioServer.h"
#include "ContainerStopWatcher.h"
#include "ThreadPool.h"

#include <QCoreApplication>
#include <QThread>

VexaAudio::VexaAudio(QObject *parent) : QObject(parent) {}

VexaAudio::~VexaAudio()
{
    if (m_server)
        m_server->deleteLater();
}

void VexaAudio::startServer()
{
    m_server = new AudioServer;
    QThread *thread = ThreadPool::instance()->createThread();
    m_server->moveToThread(thread);
    connect(thread, &QThread::started, m_server, &AudioServer::onInit);
    thread->start();

    ContainerStopWatcher::connect(this, SLOT(onStopApplication(QString)));
}

void VexaAudio::start() {}

void VexaAudio::stop()
{
    QCoreApplication::quit();
}

void VexaAudio::onStopApplication(QString container)
{
    if (ContainerStopWatcher::isOwnContainer(container))
        ContainerStopWatcher::endProcess(0);
}
