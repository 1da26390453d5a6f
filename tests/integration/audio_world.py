"""The audio bridge in a private world: the program, and the container's side
of its two sockets."""

import os
import socket
import stat
import struct
import subprocess

from alsa.device import AlsaDevice
from container.control import ContainerControl
from program_world import DEBUG, ERR, INFO, QUICK, WARNING, Program  # noqa: F401 (for the tests)

AUDIO = "olvex-vexa-audio"
SERVICE = "cn.olvexos.Vexa.Audio"
OBJECT = "/cn/olvexos/Vexa/Audio"
IDENT = "VEXA_olvex-vexa-audio"

CHUNK = 3840


def is_published(path):
    """A socket at path that takes connections: the bridge sets its mode
    0777 once it listens (a leftover file, or a socket bound but not yet
    listening, would refuse a client)."""
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return False
    return stat.S_ISSOCK(mode) and stat.S_IMODE(mode) == 0o777


class AudioBridge(Program):
    """One olvex-vexa-audio process in a world."""

    name = "the audio bridge"
    ident = IDENT
    service = SERVICE
    object_path = OBJECT

    def __init__(self, world, env=None, prefix=()):
        super().__init__(world, list(prefix) + [AUDIO], env=env, stdout=subprocess.PIPE)

    def wait_ready(self):
        """On the bus, and both sockets served."""
        bus = self.world.session_bus()

        def up():
            self.fail_if_ended("while starting")
            return (bus.name_has_owner(SERVICE)
                    and all(is_published(self.world.host_path(socket_path(self.world, n)))
                            for n in ("vexa_audio_playback", "vexa_audio_recording")))
        self.world.wait_for(up, timeout=QUICK, what="the audio bridge ready")
        return self


class AudioWorld:
    """A world with the simulated container, a sound card and the bridge."""

    def __init__(self, world, microphone=b"", card=True, faulty=None):
        """`faulty`: options of the testbed's failing card (AlsaDevice.faulty)
        in place of ALSA's file plugins."""
        self.world = world
        self.sim = ContainerControl.start(world)
        if faulty is not None:
            self.card = AlsaDevice.faulty(world, microphone=microphone, **faulty)
        elif card:
            self.card = AlsaDevice.install(world, microphone=microphone)
        else:
            self.card = AlsaDevice.absent(world)
        self.bridge = AudioBridge(world).wait_ready()


def socket_path(world, name):
    return "%s/sockets/%s" % (world.container_dir, name)


def connect(world, name, *words):
    """A container-side client that has sent its header words."""
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
    client.settimeout(QUICK)
    client.connect(world.host_path(socket_path(world, name)))
    if words:
        client.sendall(struct.pack("<%di" % len(words), *words))
    return client


def closed_by_peer(client):
    """True when the bridge has closed its end (reads end of stream)."""
    try:
        return client.recv(1) == b""
    except ConnectionResetError:
        return True


def receive(client, size):
    data = bytearray()
    while len(data) < size:
        piece = client.recv(size - len(data))
        if not piece:
            break
        data += piece
    return bytes(data)
