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
