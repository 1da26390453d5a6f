#include "AudioAdaptor.h"
#include "AudioLogTexts.h"
#include "ContainerStopWatcher.h"
#include "SysLog.h"
#include "VexaAudio.h"

#include "InstanceLock.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QtDebug>

#include <cstdio>

using vexa::audio::VexaAudio;
using vexa::bridge::ContainerStopWatcher;

int main(int argc, char *argv[])
{
    vexa::SysLog::open("VEXA_olvex-vexa-audio");
    QCoreApplication app(argc, argv);

    vexa::InstanceLock::Settings lockSettings = vexa::InstanceLock::userLock("olvex-vexa-audio");
    lockSettings.afterFailedTry = [] {
        printf("[olvex-vexa-audio] Failed to lock file\n");
        fflush(stdout);
    };
    vexa::InstanceLock lock;
    if (lock.acquire(lockSettings) != vexa::InstanceLock::Outcome::Taken)
        ContainerStopWatcher::endProcess(-1);

    auto *audio = new VexaAudio;
    audio->startServer();
    new AudioAdaptor(audio);

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerService(QStringLiteral("cn.olvexos.Vexa.Audio"))
        || !bus.registerObject(QStringLiteral("/cn/olvexos/Vexa/Audio"), audio,
                               QDBusConnection::ExportAdaptors)) {
        qDebug().noquote() << QLatin1String(vexa::audio::logtext::kBusRefused) + bus.lastError().message();
        ContainerStopWatcher::endProcess(1);
    }

    const int result = app.exec();
    lock.release();
    // The reply to D-Bus "stop" is still on its way out; a round trip on the
    // same connection makes sure it has left before the process does.
    bus.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                            QStringLiteral("/org/freedesktop/DBus"),
                                            QStringLiteral("org.freedesktop.DBus.Peer"),
                                            QStringLiteral("Ping")),
             QDBus::Block, 2000);
    // The workers stay blocked in accept and ALSA calls; leaving without the
    // static destructors keeps them from running under those threads.
    ContainerStopWatcher::endProcess(result);
}
