"""The audio bridge's two roads in one world: olvex-vexa-audio on the world's
sound card (ALSA's file plugin over null: it keeps no time), its microphone
holding recorded speech, and bench_audio_world acting as the container. The
playback file plugin writes to /dev/null here, as a card takes the samples
into its buffer: what is measured is the bridge, not a file growing on tmpfs.

The speech is Debian's recorded voice prompts of alsa-utils
(/usr/share/sounds/alsa, 48 kHz mono S16), played one after the other."""

import glob
import os
import subprocess
import sys
import wave

import benchlib as B
from alsa.device import _ASOUNDRC, MICROPHONE, AlsaDevice
from container.control import ContainerControl
from vexaworld import World

SERVICE = "cn.olvexos.Vexa.Audio"
QUICK = 10
SPEECH_SECONDS = 35


def speech():
    """Raw S16_LE mono 48 kHz speech, SPEECH_SECONDS long."""
    voices = [f for f in sorted(glob.glob("/usr/share/sounds/alsa/*.wav"))
              if "Noise" not in os.path.basename(f)]
    pieces = []
    for path in voices:
        with wave.open(path) as w:
            if (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (1, 2, 48000):
                pieces.append(w.readframes(w.getnframes()))
    if not pieces:
        raise RuntimeError("no recorded speech in /usr/share/sounds/alsa (package alsa-utils)")
    data = b""
    while len(data) < SPEECH_SECONDS * 48000 * 2:
        data += b"".join(pieces)
    return data


def run(benchmarks):
    """Runs the named benchmarks of bench_audio_world; its samples by series."""
    B.require_build()
    voice = speech()
    with World() as world:
        ContainerControl.start(world)
        AlsaDevice.install(world, microphone=voice)
        with open(world.host_path(world.home + "/.asoundrc"), "w") as f:
            f.write(_ASOUNDRC % {"played": "/dev/null", "microphone": MICROPHONE})
        bridge = world.spawn(["olvex-vexa-audio"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sockets = world.container_dir + "/sockets"
        bus = world.session_bus()
        world.wait_for(lambda: bridge.poll() is not None or (
            bus.name_has_owner(SERVICE) and all(
                os.path.exists(world.host_path(sockets + "/" + n))
                for n in ("vexa_audio_playback", "vexa_audio_recording"))),
            timeout=QUICK, what="the audio bridge")
        if bridge.poll() is not None:
            raise RuntimeError("the audio bridge ended with %s" % bridge.returncode)
        inside, outside = B.samples_file(world)
        B.run_benchmark([B.program("bench_audio_world"), "--benchmark_filter=" + benchmarks],
                        world=world,
                        extra_env={"VEXA_BENCH_SOCKETS": sockets, "VEXA_BENCH_SPEECH": MICROPHONE,
                                   "VEXA_BENCH_SAMPLES": inside})
        return B.read_samples(outside)
