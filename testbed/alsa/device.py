"""A sound card for a private world, made of ALSA's own `file` and `null`
plugins: the PCM `default` plays into a raw file and captures from another.

Neither plugin keeps time: a second of audio passes in milliseconds, so a
test that needs pacing does it itself.

    card = AlsaDevice.install(world, microphone=samples)   # bytes, S16_LE mono
    ...                                                    # the bridge plays
    card.played()                                          # bytes, S16_LE stereo
"""

import os

PLAYED = "/tmp/alsa/played.raw"
MICROPHONE = "/tmp/alsa/microphone.raw"

_ASOUNDRC = """\
# The world's sound card: playback into a raw file, capture from one.
pcm.!default {
    type asym
    playback.pcm "vexa_played"
    capture.pcm "vexa_microphone"
}
pcm.vexa_played {
    type file
    slave.pcm "null"
    file "%(played)s"
    format "raw"
}
# A capturing file plugin also writes what it reads into `file`.
pcm.vexa_microphone {
    type file
    slave.pcm "null"
    file "/dev/null"
    infile "%(microphone)s"
    format "raw"
}
"""

# The testbed's own card (pcm_vexa.c): the same files, and faults on command.
_FAULTY = """\
pcm_type.vexa {
    lib "%(lib)s"
}
pcm.!default {
    type vexa
    playback "%(played)s"
    capture "%(microphone)s"
    faults "%(faults)s"
    journal "%(journal)s"
    pace %(pace)d
    rate %(rate)d
}
"""

FAULTS = "/tmp/alsa/faults"
JOURNAL = "/tmp/alsa/card.journal"

_NO_CARD = """\
# No sound card at all: opening `default` fails.
pcm.!default {
    type hw
    card 63
}
"""


class AlsaDevice:
    """The world's ALSA configuration, written to HOME/.asoundrc."""

    def __init__(self, world):
        self.world = world

    @classmethod
    def install(cls, world, microphone=b""):
        """Playback into PLAYED, capture from MICROPHONE (`microphone` bytes)."""
        device = cls(world)
        folder = world.host_path(os.path.dirname(PLAYED))
        os.makedirs(folder, exist_ok=True)
        with open(world.host_path(MICROPHONE), "wb") as f:
            f.write(microphone)
        device._write_asoundrc(_ASOUNDRC % {"played": PLAYED, "microphone": MICROPHONE})
        return device

    @classmethod
    def faulty(cls, world, microphone=b"", pace=False, rate=0):
        """The testbed's card (libasound_module_pcm_vexa.so): plays into
        PLAYED (appended to across opens), captures MICROPHONE then silence,
        keeps real time when `pace` is set, offers only `rate` when given, and
        fails on command (fail())."""
        device = cls(world)
        for folder in (os.path.dirname(PLAYED), FAULTS):
            os.makedirs(world.host_path(folder), exist_ok=True)
        with open(world.host_path(MICROPHONE), "wb") as f:
            f.write(microphone)
        lib = os.path.join(world.build_dir, "testbed", "lib", "libasound_module_pcm_vexa.so")
        device._write_asoundrc(_FAULTY % {"lib": lib, "played": PLAYED, "microphone": MICROPHONE,
                                          "faults": FAULTS, "journal": JOURNAL,
                                          "pace": 1 if pace else 0, "rate": rate})
        device._order = 0
        return device

    def fail(self, stream, word):
        """Queues a fault for the next transfer of `stream` ("playback" or
        "capture"): "epipe", "estrpipe N" (the card stays suspended through N
        resumes: alsa-lib answers snd_pcm_resume() with 0 for such a card,
        so the next write finds it suspended again), "enodev", "short"; or
        "refuse-open" for its next open."""
        self._order += 1
        name = "%06d.%s" % (self._order, stream)
        aside = self.world.host_path("%s/.%s" % (FAULTS, name))
        with open(aside, "w") as f:
            f.write(word)
        os.rename(aside, self.world.host_path("%s/%s" % (FAULTS, name)))

    def pending_faults(self):
        """The queued faults not taken yet."""
        return sorted(n for n in os.listdir(self.world.host_path(FAULTS)) if not n.startswith("."))

    def journal(self):
        """The card's journal as (what, stream, value) tuples, in order."""
        try:
            with open(self.world.host_path(JOURNAL)) as f:
                return [(w, s, int(v)) for w, s, v in (line.split() for line in f)]
        except FileNotFoundError:
            return []

    @classmethod
    def absent(cls, world):
        """A configuration whose `default` PCM cannot be opened."""
        device = cls(world)
        device._write_asoundrc(_NO_CARD)
        return device

    def _write_asoundrc(self, text):
        with open(self.world.host_path(self.world.home + "/.asoundrc"), "w") as f:
            f.write(text)

    def played(self):
        """What has been played so far (raw S16_LE stereo at 48000 Hz)."""
        try:
            with open(self.world.host_path(PLAYED), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""
