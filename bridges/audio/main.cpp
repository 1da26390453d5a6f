#include "AudioAdaptor.h"
#include "Daemon.h"
#include "InstanceLock.h"
#include "SysLog.h"
#include "VexaAudio.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

vexa::Exit run(int &argc, char *argv[])
{
    vexa::SysLog::open("VEXA_olvex-vexa-audio");
    // Never destroyed: the workers may still use Qt when the process leaves.
    auto *app = new QCoreApplication(argc, argv);

    vexa::InstanceLock::Settings lockSettings = vexa::InstanceLock::userLock("olvex-vexa-audio");
    lockSettings.afterFailedTry = [] {
        printf("[olvex-vexa-audio] Failed to lock file\n");
        fflush(stdout);
    };
    vexa::InstanceLock lock;
    const vexa::InstanceLock::Outcome locked = lock.acquire(lockSettings);
    if (locked != vexa::InstanceLock::Outcome::Taken)
        return locked == vexa::InstanceLock::Outcome::Held ? vexa::Ending::AnotherInstance : vexa::Ending::NoLock;

    auto *audio = new vexa::audio::VexaAudio;
    audio->startServer();
    new AudioAdaptor(audio);
    // A refusal ends the bridge, the bus's reason on the debug output.
    if (!vexa::Daemon::publish(audio,
                               {QStringLiteral("cn.olvexos.Vexa.Audio"), QStringLiteral("/cn/olvexos/Vexa/Audio")},
                               {true}))
        return vexa::Ending::BusRefused;

    const int result = app->exec();
    lock.release();
    // The reply to D-Bus "stop" is still on its way out.
    vexa::Daemon::syncBus(QDBusConnection::sessionBus());
    // The workers stay blocked in accept and ALSA calls: main leaves through
    // Daemon::endProcess.
    return vexa::Exit::loopLeft(result);
}

} // namespace

VEXA_DEFINE_MAIN(vexa::Program::Audio, run)
