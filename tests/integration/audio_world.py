"""The audio bridge in a private world: the program, and the container's side
of its two sockets."""

import os
import re
import socket
import stat
import struct
import subprocess

import pytest

from alsa.device import AlsaDevice
from container.control import ContainerControl

AUDIO = "olvex-vexa-audio"
SERVICE = "cn.olvexos.Vexa.Audio"
OBJECT = "/cn/olvexos/Vexa/Audio"
IDENT = "VEXA_olvex-vexa-audio"

# syslog priorities of the facility LOG_USER
CRIT, ERR, WARNING, INFO, DEBUG = 8 + 2, 8 + 3, 8 + 4, 8 + 6, 8 + 7

QUICK = 10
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


class AudioBridge:
    """One olvex-vexa-audio process in a world."""

    def __init__(self, world, env=None, prefix=()):
        self.world = world
        self.proc = world.spawn(list(prefix) + [AUDIO], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.stdout = self.stderr = None

    @property
    def pid(self):
        return self.proc.pid

    def ended(self, timeout=QUICK):
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            pytest.fail("the audio bridge did not end within %g s" % timeout)
        self.stdout = out.decode("utf-8", "replace")
        self.stderr = err.decode("utf-8", "replace")
        return self.proc.returncode

    def running(self):
        return self.proc.poll() is None

    def wait_ready(self):
        """On the bus, and both sockets served."""
        bus = self.world.session_bus()

        def up():
            if self.proc.poll() is not None:
                self.ended()
                pytest.fail("the audio bridge ended with %s while starting:\n%s%s"
                            % (self.proc.returncode, self.stdout, self.stderr))
            return (bus.name_has_owner(SERVICE)
                    and all(is_published(self.world.host_path(socket_path(self.world, n)))
                            for n in ("vexa_audio_playback", "vexa_audio_recording")))
        self.world.wait_for(up, timeout=QUICK, what="the audio bridge ready")
        return self

    def call(self, method):
        return self.world.session_bus().call_blocking(SERVICE, OBJECT, SERVICE, method, "", [],
                                                      timeout=QUICK)

    def lines(self, priority=None):
        """This process's syslog lines, every one it has sent so far."""
        self.world.log.sync()
        return [(r.priority, r.text) for r in self.world.log.records()
                if r.ident == IDENT and r.pid == self.pid
                and (priority is None or r.priority == priority)]

    def wait_line(self, text, priority, count=1):
        regex = re.compile("^%s$" % re.escape(text))
        return self.world.wait_for(
            lambda: len([t for p, t in self.lines(priority) if regex.search(t)]) >= count,
            timeout=QUICK, what="%d× the log line %r" % (count, text))

    def count(self, text, priority):
        return len([t for p, t in self.lines(priority) if t == text])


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
