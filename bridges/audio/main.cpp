#include "AudioAdaptor.h"
#include "Daemon.h"
#include "InstanceLock.h"
#include "SysLog.h"
#include "VexaAudio.h"

#include <QCoreApplication>

#include <cstdio>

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
        vexa::Daemon::endProcess(-1);

    auto *audio = new vexa::audio::VexaAudio;
    audio->startServer();
    new AudioAdaptor(audio);
    // A refusal ends the bridge with 1, the bus's reason on the debug output.
    vexa::Daemon::publish(audio, {QStringLiteral("cn.olvexos.Vexa.Audio"), QStringLiteral("/cn/olvexos/Vexa/Audio")},
                          {1, true});

    const int result = app.exec();
    lock.release();
    // The reply to D-Bus "stop" is still on its way out.
    vexa::Daemon::syncBus(QDBusConnection::sessionBus());
    // The workers stay blocked in accept and ALSA calls.
    vexa::Daemon::endProcess(result);
}
