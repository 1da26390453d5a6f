"""Every socket the container reaches, against a hostile peer.

SOCKETS lists each socket once: the program that serves it, the smallest
exchange a good client makes on it (with a reply or an effect a test can
see), and the record a peer sends on it. ABUSES lists what a hostile peer
does: another account connects (also from one of its subordinate uids), a
record is cut off and the peer stays silent, a record trickles in a byte a
second, connections flood past the cap, garbage and over-long records pour
in, ten thousand connections come and go, the program runs out of
descriptors while a client waits. Each row of the two runs the abuse against the socket, with the
program's own world (testbed/hostile does the abusing), and asserts what the
container and the user would see:

- a good client is served within GOOD_BOUND throughout (in a flood, only a
  socket that keeps one reader serves the newest while the flood holds: a
  capped socket rightly turns a good client away then, and serves it as
  soon as the flood lets go);
- the program's descriptors grow by at most FD_GROWTH over the row, and its
  resident memory by at most RSS_GROWTH (where it runs without the
  sanitizer's allocator);
- what the program refused is logged at LOG_ERR, and its warnings and errors
  stay few (about a line a second for each of a few causes).

Each world is a machine where another person has subordinate uids
(hostile/neighbour.py), so that one of them can connect. Beside the rows,
test_a_failed_lookup_refuses leaves a program one descriptor as a container
uid connects, so that the password lookup fails for real.

A program runs in one world for all rows of its sockets while it holds up; a
row that fails ends that world, and the next row starts the program afresh.
The CTest entries run one program's rows each (-k), side by side.
"""

import array
import errno
import fcntl
import itertools
import os
import re
import resource
import shutil
import socket
import struct
import termios
import time
from dataclasses import dataclass, field
from typing import Callable, Optional

import dbus
import pytest

import VexaCore_pb2 as pb
from audio_world import AudioWorld
from container.control import ContainerControl
from hostile import neighbour
from intruders import UNNAMED
from hostile.peer import (STRANGER_UID, ConnectClose, Flood, Garbage, Meter, NoDescriptors, Silent, Trickle,
                          closed_by_peer, connect, connect_as, descriptors, wait_closed_by_peer)
from manager_world import Desk, Manager, SignalListener
from program_world import ERR, WARNING
from sensor_gps_world import GPS, SENSOR, Bridge
from test_appstream_displays import delete as window_delete, start_bridge
from test_manager_camera import standin as camera_standin
from vexaworld import World
from vexaworld._procs import cpu_seconds, sanitized


# A good client's bound: the 2 s a peer's record may take before the peer is
# dropped, and half a second for the good client's own exchange.
GOOD_BOUND = 2.5
# How long a silent or trickling peer is kept up while good clients come:
# past the 2 s after which it is dropped, so a good client comes after too.
HOLD = 2.6
# Connections a flood opens: well past a cap of 64 on one listening socket.
FLOOD = 200
# A cap of 64 connections, and room for what the program opens by itself.
FD_GROWTH = 96
# What a row may add to the program's resident memory: far below the garbage
# poured in (a buffer that keeps it grows by far more), far above the
# program's own churn.
RSS_GROWTH = 32 * 1024 * 1024
# How long garbage pours in, and the size of an over-long record.
GARBAGE_SECONDS = 3.0
OVER_LONG = 64 * 1024 * 1024
# Connections made and closed at once, or as many as this time allows where
# the program takes them one at a time.
CHURN = 10000
CHURN_SECONDS = 6.0
# How long a program is kept without a free descriptor while a client waits:
# past one pause of the throttle, so that its second line would show.
STARVED = 1.5
# Warnings and errors a row may make a program write: a line a second for
# each of a few causes, the program's own, and one for each good client
# (some sockets warn whenever a client hangs up).
LINE_CAUSES = 4
LINE_SLACK = 8
# Good clients come one after another this far apart.
GOOD_GAP = 0.1

# The refusals of the shared peer rule and connection cap, as logged (the
# socket by its name), and the count the throttle adds to a line after it
# left others out.
PEER_REFUSED = "Refused a peer on %s: uid %d (pid %d) is another account"
LOOKUP_FAILED = "Refused a peer on %s: uid %d (pid %d) cannot be looked up (Too many open files)"
CAP_REFUSED = r"Refused a connection on %s: \d+ connections are open already"
LEFT_OUT = r"( \(\d+ similar lines left out\))?"
# A socket writes one line a second for each kind of refusal: a refusal
# whose own line is awaited comes this long after the last one it made.
LINE_INTERVAL = 1.0

_tokens = itertools.count(1)


class NotServed(Exception):
    pass


def deadline_after(seconds=GOOD_BOUND):
    return time.monotonic() + seconds


def left(deadline):
    remaining = deadline - time.monotonic()
    if remaining <= 0:
        raise NotServed("no answer within %g s" % GOOD_BOUND)
    return remaining


def recv_exactly(conn, size, deadline):
    data = b""
    while len(data) < size:
        conn.settimeout(left(deadline))
        try:
            chunk = conn.recv(size - len(data))
        except socket.timeout:
            continue
        except OSError as e:
            raise NotServed("the connection failed after %d of %d bytes: %s" % (len(data), size, e))
        if not chunk:
            raise NotServed("closed after %d of %d bytes" % (len(data), size))
        data += chunk
    return data


def wait_served(conn, done, deadline, what):
    """Waits for `done()`; a connection the program closes first is not served."""
    while not done():
        if closed_by_peer(conn):
            raise NotServed("closed without %s" % what)
        left(deadline)
        time.sleep(0.01)


# -- the programs --------------------------------------------------------------------------

class Program:
    """One program in a world of its own."""

    world_options = {}
    good_clients = 0

    def __init__(self):
        # When a row last saw each socket refuse a peer: name -> monotonic time.
        self.refused_at = {}
        # A machine where another person has subordinate uids.
        self.world = World(etc=neighbour.etc(), **self.world_options)
        self.world.start()
        try:
            self.start()
        except BaseException:
            self.world.stop()
            raise

    def path(self, name):
        return self.world.host_path(self.world.container_dir + "/sockets/" + name)

    def alive(self):
        return self.proc.poll() is None

    @property
    def pid(self):
        return self.proc.pid

    def records(self):
        """This program's log lines so far."""
        self.world.log.sync()
        return [r for r in self.world.log.records() if r.pid == self.pid]

    def stop(self):
        self.world.stop()


class ManagerProgram(Program):
    world_options = {"xvfb": True}

    def start(self):
        # One capture device at /dev/video0, answered by the V4L2 stand-in.
        with open(self.world.host_path("/dev/video0"), "wb") as f:
            f.write(b"video0")
        self.desk = Desk(self.world)
        self.manager = Manager(self.world, env=camera_standin(self.world, {0: "capture+streaming"}))
        self.manager.wait_on_bus()
        self.proc = self.manager.proc
        self.signals = SignalListener(self.world)
        for name in ("vexa_desktop", "vexa_camera"):
            path = self.path(name)
            self.world.wait_for(lambda: os.path.exists(path), what=name)


class AppstreamProgram(Program):
    def start(self):
        build = os.environ["VEXA_BUILD_DIR"]
        shutil.copy(os.path.join(build, "testbed", "lib", "libFrameLink.so"),
                    self.world.host_path("/usr/lib/libFrameLink.so"))
        self.proc, self.sockets = start_bridge(self.world)
        for name in ("display-control", "event0", "event1", "event2"):
            path = self.path(name)
            self.world.wait_for(lambda: os.path.exists(path) or not self.alive(), what=name)
        assert self.alive(), "the bridge ended with %s" % self.proc.returncode


class AudioProgram(Program):
    def start(self):
        self.audio = AudioWorld(self.world)
        self.card = self.audio.card
        self.proc = self.audio.bridge.proc


class DeviceBridgeProgram(Program):
    kind = None

    def start(self):
        ContainerControl.start(self.world)
        self.bridge = Bridge(self.world, self.kind).serving()
        self.proc = self.bridge.proc

    def records(self):
        # These bridges log under the default ident, without their pid.
        self.world.log.sync()
        return [r for r in self.world.log.records() if r.ident == self.kind.program]

    def call(self, method, argument, deadline):
        bus = self.world.session_bus()
        try:
            bus.call_blocking(self.kind.service, "/", self.kind.service, method, "s", [argument],
                              timeout=left(deadline))
        except dbus.DBusException as e:
            raise NotServed("%s did not answer: %s" % (method, e.get_dbus_name()))


class SensorProgram(DeviceBridgeProgram):
    kind = SENSOR


class GpsProgram(DeviceBridgeProgram):
    kind = GPS


PROGRAMS = {"manager": ManagerProgram, "appstream": AppstreamProgram, "audio": AudioProgram,
            "sensor": SensorProgram, "gps": GpsProgram}


# -- good clients: the smallest exchange of each socket -------------------------------------
# Each takes the program, a connection and a deadline, and returns once the
# connection was served, or raises NotServed.

def clipboard_event(text):
    return pb.EventSequence(set_clipboard=pb.SetClipboard(content=text)).SerializeToString()


def desktop_client(prog, conn, deadline):
    """An event is acted on: the clipboard text reaches the desktop."""
    token = "hostile clipboard %d" % next(_tokens)
    conn.sendall(clipboard_event(token))
    wait_served(conn, lambda: ["clipboard", token] in prog.signals.signals("alertMessage"), deadline,
                "the clipboard signal")


def camera_client(prog, conn, deadline):
    """A device path in; status 0, the device number and the open device out."""
    conn.sendall(b"/dev/video0\0")
    data, fds = b"", []
    while len(data) < 3:
        conn.settimeout(left(deadline))
        try:
            chunk, ancillary, _, _ = conn.recvmsg(16, socket.CMSG_SPACE(4))
        except socket.timeout:
            continue
        for level, kind, payload in ancillary:
            if (level, kind) == (socket.SOL_SOCKET, socket.SCM_RIGHTS):
                fds.extend(array.array("i", payload[:len(payload) - len(payload) % 4]))
        if not chunk:
            break
        data += chunk
    for fd in fds:
        os.close(fd)
    if data != b"\0\0\0" or len(fds) != 1:
        raise NotServed("reply %r with %d descriptor(s)" % (data, len(fds)))


def front_control_record(command, name=b"", path=b""):
    return struct.pack("<5i128s128s", command, 0, 0, 0, 0, name, path)


def front_control_client(prog, conn, deadline):
    """A frame-buffer server named in command 1 is connected to."""
    name = "hostile_bo_%d" % next(_tokens)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
    try:
        server.bind(prog.path(name))
        server.listen(1)
        inside = (prog.world.container_dir + "/sockets/" + name).encode()
        conn.sendall(front_control_record(1, b"hostile", inside))
        while True:
            server.settimeout(min(left(deadline), 0.05))
            try:
                server.accept()[0].close()
                return
            except socket.timeout:
                if closed_by_peer(conn):
                    raise NotServed("closed without connecting to the frame-buffer server")
    finally:
        server.close()
        os.unlink(prog.path(name))


def prop_record(key, value):
    return key.ljust(32, b"\0")[:32] + value.ljust(92, b"\0")[:92]


def outgoing(conn):
    """Bytes sent on `conn` that the peer has not read yet."""
    buf = array.array("i", [0])
    fcntl.ioctl(conn.fileno(), termios.TIOCOUTQ, buf)
    return buf[0]


def set_prop_client(prog, conn, deadline):
    """A property record is read (nothing answers it) and the client stays."""
    conn.sendall(prop_record(b"persist.vexa.hostile", b"%d" % next(_tokens)))
    wait_served(conn, lambda: outgoing(conn) == 0, deadline, "reading the record")
    # A refusal closes after the read, if at all: look once more.
    time.sleep(0.05)
    if closed_by_peer(conn):
        raise NotServed("closed after the record")


def window_control_client(prog, conn, deadline):
    """Deleting a display that does not exist is answered with 0."""
    conn.sendall(window_delete(42))
    if recv_exactly(conn, 4, deadline) != b"\0\0\0\0":
        raise NotServed("a wrong answer")


def display_control_client(prog, conn, deadline):
    """The encoder's question is answered by a line."""
    conn.sendall(b"width\n")
    answer = b""
    while not answer.endswith(b"\n"):
        answer += recv_exactly(conn, 1, deadline)


def input_client(prog, conn, deadline):
    """A reader of an input device gets the device's description first."""
    recv_exactly(conn, 896, deadline)


PLAYBACK_CHUNK = 3840


def playback_client(prog, conn, deadline):
    """A chunk of sound reaches the sound card."""
    token = next(_tokens)
    chunk = bytes((token + i * 7) % 251 for i in range(PLAYBACK_CHUNK))
    conn.sendall(struct.pack("<i", 0) + chunk)
    conn.shutdown(socket.SHUT_WR)
    while prog.card.played() != chunk:
        left(deadline)
        time.sleep(0.02)


def recording_client(prog, conn, deadline):
    """A recording client gets sound at its rate."""
    conn.sendall(struct.pack("<ii", 1, 48000))
    recv_exactly(conn, 3840, deadline)


def records_until(conn, size, wanted, ask, deadline):
    """Reads records of `size` from `conn`, asking for more with `ask()`
    every few tenths of a second, until one holds `wanted`."""
    pending = b""
    asked = 0.0
    while True:
        if time.monotonic() - asked > 0.15:
            ask()
            asked = time.monotonic()
        conn.settimeout(min(left(deadline), 0.05))
        try:
            chunk = conn.recv(4096)
        except socket.timeout:
            continue
        except OSError as e:
            raise NotServed("the connection failed: %s" % e)
        if not chunk:
            raise NotServed("closed without a record")
        pending += chunk
        while len(pending) >= size:
            record, pending = pending[:size], pending[size:]
            if wanted in record:
                return


def sensor_client(prog, conn, deadline):
    """A reading passed on the bus reaches the reader."""
    reading = "%06d:1:1" % next(_tokens)
    records_until(conn, 128, ("acceleration:" + reading)[:24].encode(),
                  lambda: prog.call("passAcceKey", reading, deadline), deadline)


def gps_client(prog, conn, deadline):
    """A position passed on the bus reaches the reader."""
    position = "3954.%04d,N,11623.4799,E" % (next(_tokens) % 10000)
    records_until(conn, 65, position.encode(), lambda: prog.call("passGpsData", position, deadline),
                  deadline)


def still_open(prog, conn, deadline):
    """The reader the device had is still its reader."""
    if closed_by_peer(conn):
        raise NotServed("the earlier reader was closed")


# -- the sockets ---------------------------------------------------------------------------

@dataclass
class Socket:
    name: str
    program: str
    client: Callable          # the good client's exchange
    # A whole record a peer sends (nothing where the container only reads).
    record: bytes = field(default=b"", repr=False)
    # Makes a record far over its size, where records have one.
    over_long: Optional[Callable] = field(default=None, repr=False)
    # For a socket that keeps one reader: how the reader it had is seen to be
    # served still.
    keeps: Optional[Callable] = None
    # The line the program logs at LOG_ERR when an accept on the socket fails
    # (a pattern).
    accept_failed: str = ""
    # Abuses that reach a library outside the system, which accepts and
    # serves the socket's peers itself: abuse -> why none of ours can answer.
    beyond: dict = field(default_factory=dict)

    def __str__(self):
        return self.name


CHUNK = bytes(range(256)) * 15

def accept_failed_on(name):
    """The line of a socket whose Part gives none for a failed accept."""
    return re.escape("Failed to accept a connection on %s: %s" % (name, os.strerror(errno.EMFILE)))


SOCKETS = [
    Socket("vexa_desktop", "manager", desktop_client, clipboard_event("a peer's text"),
           over_long=lambda: clipboard_event("x" * OVER_LONG), accept_failed=accept_failed_on("vexa_desktop")),
    Socket("vexa_camera", "manager", camera_client, b"/dev/video0\0",
           over_long=lambda: b"/dev/" + b"v" * OVER_LONG,
           accept_failed=re.escape("Camera: Cannot accept client connect request")),
    Socket("vexa_front_control", "appstream", front_control_client, front_control_record(5),
           accept_failed=re.escape("InteractCommunicator: vexa_front_control socket failed to accept connections.")),
    Socket("vexa_set_prop", "appstream", set_prop_client, prop_record(b"persist.vexa.k", b"v"),
           accept_failed=re.escape("InteractCommunicator: vexa_set_prop socket failed to accept connections.")),
    Socket("vexa_window_control", "appstream", window_control_client, window_delete(42),
           accept_failed=re.escape("VirtualDisplaySocketManager: Failed to accept a client (%s)."
                                   % os.strerror(errno.EMFILE))),
    # The display-control library binds, accepts and serves this socket
    # itself; what it hands the bridge (the bind path, start, stop, the
    # callback table) names no connection, so the bridge has none to check,
    # time or count. Its stand-in serves one peer at a time and has no peer
    # rule: these rows show that gap.
    Socket("display-control", "appstream", display_control_client, b"width\n",
           over_long=lambda: b"layer " + b"x" * OVER_LONG,
           beyond={abuse: "the display-control library accepts this socket's peers itself, inside the "
                          "library: no peer rule, cap or time-out of ours reaches one before its bytes are read"
                   for abuse in ("stranger", "subordinate", "partial", "trickle", "garbage", "no_descriptors")}),
    Socket("event0", "appstream", input_client, keeps=still_open, accept_failed=accept_failed_on("event0")),
    Socket("event1", "appstream", input_client, keeps=still_open, accept_failed=accept_failed_on("event1")),
    Socket("event2", "appstream", input_client, keeps=still_open, accept_failed=accept_failed_on("event2")),
    Socket("vexa_audio_playback", "audio", playback_client, struct.pack("<i", 0) + CHUNK,
           accept_failed=re.escape("PlaybackWorker: Error accepting connection.")),
    Socket("vexa_audio_recording", "audio", recording_client, struct.pack("<ii", 1, 48000),
           accept_failed=re.escape("RecordingWorker: Error accepting connection")),
    # Up to 8 readers at once, each given every record: a capped socket.
    # Once a reader has joined, a failed accept is the "updateSocket" line.
    Socket("vexa_sensors", "sensor", sensor_client, accept_failed=re.escape("updateSocket: Fail to accept.")),
    Socket("vexa_gps", "gps", gps_client, accept_failed=re.escape("updateSocket: Fail to accept.")),
]


# -- the abuses ----------------------------------------------------------------------------

def good_client(prog, sock, what):
    """A good client's exchange, within GOOD_BOUND."""
    started = time.monotonic()
    prog.good_clients += 1
    try:
        with connect(prog.path(sock.name), timeout=GOOD_BOUND) as conn:
            sock.client(prog, conn, deadline_after())
    except (NotServed, OSError) as e:
        pytest.fail("%s: a good client on %s was not served (%s, after %.1f s)"
                    % (what, sock.name, e, time.monotonic() - started))


def good_clients_while(prog, sock, what, busy):
    """Good clients one after another while `busy()`; at least one."""
    while True:
        good_client(prog, sock, what)
        if not busy():
            return
        time.sleep(GOOD_GAP)


def holding(seconds):
    until = time.monotonic() + seconds
    return lambda: time.monotonic() < until


def stranger(prog, sock):
    """Another account connects and asks what a good client asks: it is
    closed before anything of it is acted on, the refusal names its uid and
    pid, and whoever the socket served before is served still."""
    refused(prog, sock, STRANGER_UID)


def subordinate(prog, sock):
    """The same from a uid of another person's subordinate range: it has no
    password entry, as the container's uids have none, and is hers all the
    same."""
    refused(prog, sock, neighbour.SUBORDINATE_UID)


def refused(prog, sock, uid):
    last = prog.refused_at.get(sock.name)
    if last is not None:
        time.sleep(max(0.0, last + LINE_INTERVAL - time.monotonic()))
    path = prog.path(sock.name)
    earlier = None
    if sock.keeps:
        earlier = connect(path)
        sock.client(prog, earlier, deadline_after())
    try:
        with prog.world.forking_inside():
            conn, pid = connect_as(uid, path)
        with conn:
            try:
                sock.client(prog, conn, deadline_after())
                pytest.fail("uid %d was served on %s" % (uid, sock.name))
            except (NotServed, OSError):
                pass   # closed, or found closed when it wrote
            assert wait_closed_by_peer(conn, GOOD_BOUND), \
                "the connection of uid %d on %s was left open" % (uid, sock.name)
        expect_line(prog, re.escape(PEER_REFUSED % (sock.name, uid, pid)))
        prog.refused_at[sock.name] = time.monotonic()
        if earlier is not None:
            try:
                sock.keeps(prog, earlier, deadline_after())
            except NotServed as e:
                pytest.fail("the refused peer displaced the client %s had: %s" % (sock.name, e))
    finally:
        if earlier is not None:
            earlier.close()
    good_client(prog, sock, "after the stranger")


def partial(prog, sock):
    """Half a record, then silence from a peer that stays."""
    with Silent(prog.path(sock.name), sock.record[:len(sock.record) // 2]):
        good_clients_while(prog, sock, "beside a silent peer", holding(HOLD))


def trickle(prog, sock):
    """A record a byte a second."""
    with Trickle(prog.path(sock.name), sock.record):
        good_clients_while(prog, sock, "beside a trickling peer", holding(HOLD))


def settled(measure, quiet=0.3, timeout=GOOD_BOUND):
    """Waits until `measure()` has not changed for `quiet` seconds (at most
    `timeout`); its last value."""
    value, since = measure(), time.monotonic()
    deadline = since + timeout
    while time.monotonic() < deadline:
        time.sleep(0.05)
        now = measure()
        if now != value:
            value, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return value


def flood(prog, sock):
    """Connections past the cap, held: the program keeps no more than its
    cap and says so, and a socket that keeps one reader takes the newest;
    let go, the place is a good client's at once."""
    with Flood(prog.path(sock.name), FLOOD) as held:
        # Until the program has taken (or turned away) what it will.
        refused, _ = settled(lambda: (held.refused(), descriptors(prog.pid)))
        if sock.keeps:
            good_client(prog, sock, "during a flood of %d" % FLOOD)
    if refused:
        expect_line(prog, CAP_REFUSED % re.escape(sock.name))
    good_client(prog, sock, "after a flood of %d (%d refused, %d never queued)"
                % (FLOOD, refused, held.unqueued))


def garbage(prog, sock):
    """Random bytes as fast as the program takes them, and a record far over
    its size where records have one."""
    over_long = sock.over_long() if sock.over_long else None
    with Garbage(prog.path(sock.name), over_long=over_long) as poured:
        good_clients_while(prog, sock, "beside garbage", holding(GARBAGE_SECONDS))
    assert poured.sent > 0


def churn(prog, sock):
    """Ten thousand connections, each closed at once."""
    with ConnectClose(prog.path(sock.name), CHURN, CHURN_SECONDS) as peer:
        good_clients_while(prog, sock, "beside connect-and-close", peer.running)
    assert peer.done > 0, "no connection was made (%d failed)" % peer.failed


def no_descriptors(prog, sock):
    """The program runs out of descriptors while a client waits to be
    accepted: every accept fails (EMFILE) and the program says so, a line a
    second at most, without spinning on it; once descriptors are free again
    the waiting client is served, and so is the next."""
    good_client(prog, sock, "before the descriptors ran out")
    # Until the program has let go of what the client made it open (the
    # audio bridge its sound device).
    settled(lambda: descriptors(prog.pid))
    regex = re.compile(sock.accept_failed + LEFT_OUT)

    def accept_lines():
        return [r for r in prog.records() if r.priority == ERR and regex.fullmatch(r.text)]
    before = len(accept_lines())
    with NoDescriptors(prog.pid):
        # A server blocked in accept holds the descriptor for its next peer
        # already, as the kernel gives it before it waits: a connection that
        # comes and goes takes it.
        connect(prog.path(sock.name)).close()
        waiting = connect(prog.path(sock.name))
        cpu = cpu_seconds(prog.pid)
        prog.world.wait_for(lambda: len(accept_lines()) > before, timeout=GOOD_BOUND,
                            what="a LOG_ERR line %r" % sock.accept_failed)
        time.sleep(STARVED)   # the accepts that keep failing meanwhile
        spent = cpu_seconds(prog.pid) - cpu
    with waiting:
        try:
            sock.client(prog, waiting, deadline_after())
        except (NotServed, OSError) as e:
            pytest.fail("the client that waited on %s was not served once descriptors were free: %s"
                        % (sock.name, e))
    logged = len(accept_lines()) - before
    assert logged <= STARVED + 2, "%d lines for failed accepts in %.1f s" % (logged, STARVED)
    assert spent < STARVED / 2, "%.2f s of processor time while accepts failed" % spent
    good_client(prog, sock, "after the descriptors ran out")


ABUSES = [stranger, subordinate, partial, trickle, flood, garbage, churn, no_descriptors]


def expect_line(prog, pattern):
    """A LOG_ERR line of the program that is `pattern`, perhaps with the
    throttle's count."""
    regex = re.compile(pattern + LEFT_OUT)
    prog.world.wait_for(lambda: [r for r in prog.records() if r.priority == ERR and regex.fullmatch(r.text)],
                        timeout=GOOD_BOUND, what="a LOG_ERR line %r" % pattern)


# -- the rows ------------------------------------------------------------------------------

def rows():
    for sock in SOCKETS:
        for abuse in ABUSES:
            why = sock.beyond.get(abuse.__name__)
            marks = [pytest.mark.xfail(strict=True, reason=why)] if why else []
            yield pytest.param(sock, abuse, marks=marks,
                               id="%s-%s-%s" % (sock.program, sock.name, abuse.__name__))


class Programs:
    """The running programs, one world each, started when a row first needs
    them and again after a row that failed."""

    def __init__(self):
        self.running = {}
        # What the worlds said as they ended: a crash in a row that failed
        # for another reason is still reported, at the end.
        self.problems = []

    def get(self, name):
        prog = self.running.get(name)
        if prog is not None and not prog.alive():
            self.discard(name)
            prog = None
        if prog is None:
            prog = self.running[name] = PROGRAMS[name]()
        return prog

    def discard(self, name):
        prog = self.running.pop(name, None)
        if prog is not None:
            try:
                prog.stop()
            except RuntimeError as e:
                self.problems.append(str(e))

    def stop_all(self):
        for name in list(self.running):
            self.discard(name)
        return self.problems


@pytest.fixture(scope="module")
def programs():
    running = Programs()
    yield running
    problems = running.stop_all()
    if problems:
        pytest.fail("\n".join(problems), pytrace=False)


@pytest.mark.parametrize("sock, abuse", rows())
def test_hostile_peer(programs, sock, abuse):
    prog = programs.get(sock.program)
    before = len(prog.records())
    prog.good_clients = 0
    started = time.monotonic()
    try:
        with Meter(prog.pid) as meter:
            abuse(prog, sock)
        assert prog.alive(), "%s ended with %s" % (sock.program, prog.proc.returncode)
        crashes = prog.world.crash_reports()
        assert not crashes, "a program crashed:\n" + "\n".join(text for _, text in crashes)
        assert meter.fd_growth <= FD_GROWTH, \
            "%d descriptors more (%d at the start)" % (meter.fd_growth, meter.start_fds)
        assert meter.rss_growth <= RSS_GROWTH or sanitized(prog.pid), \
            "%.1f MiB more resident memory" % (meter.rss_growth / 1048576)
        lines = [r for r in prog.records()[before:] if r.priority % 8 <= WARNING % 8]
        budget = LINE_CAUSES * (int(time.monotonic() - started) + 1) + LINE_SLACK + prog.good_clients
        assert len(lines) <= budget, "%d warnings and errors logged, more than %d:\n%s" % (
            len(lines), budget, "\n".join(str(r) for r in lines[:20]))
    except BaseException:
        programs.discard(sock.program)
        raise


# -- a lookup that fails --------------------------------------------------------------------

# The sockets whose program can be left one descriptor for a connection of
# theirs. Not the audio bridge's: it waits on its two sockets in two threads,
# each blocked in accept, and a thread blocked in accept holds the descriptor
# it will return from the moment it began to wait, so which of them holds
# the last one is not ours to say. The rule they call is the same.
LOOKUP_SOCKETS = [s for s in SOCKETS if not s.beyond and s.program != "audio"]


@pytest.mark.parametrize("sock", [pytest.param(s, id="%s-%s-lookup" % (s.program, s.name))
                                  for s in LOOKUP_SOCKETS])
def test_a_failed_lookup_refuses(programs, sock):
    """The program's descriptors run out as a container uid connects: the
    connection takes the last one, and the password lookup cannot open its
    files. What a lookup could not say is no answer: the peer is refused and
    the line says why. Given its descriptors back, the program serves the
    same uid again."""
    prog = programs.get(sock.program)
    path = prog.path(sock.name)
    try:
        soft, hard = resource.prlimit(prog.pid, resource.RLIMIT_NOFILE)
        # Once the connections of the rows before are gone: one descriptor
        # left below the limit.
        taken = settled(lambda: {int(fd) for fd in os.listdir("/proc/%d/fd" % prog.pid)})
        last = next(fd for fd in itertools.count() if fd not in taken)
        resource.prlimit(prog.pid, resource.RLIMIT_NOFILE, (last + 1, hard))
        try:
            # A thread blocked in accept took its descriptor when it began
            # to wait, perhaps another than the last: a peer refused first
            # makes it wait again, on the last one.
            with prog.world.forking_inside():
                primer, _ = connect_as(STRANGER_UID, path)
            with primer:
                assert wait_closed_by_peer(primer, GOOD_BOUND), \
                    "the connection of uid %d on %s was left open" % (STRANGER_UID, sock.name)
            # Its line, whichever it was, is a second old before the next.
            time.sleep(LINE_INTERVAL)
            with prog.world.forking_inside():
                conn, pid = connect_as(UNNAMED, path)
            with conn:
                assert wait_closed_by_peer(conn, GOOD_BOUND), \
                    "the connection of uid %d on %s was left open" % (UNNAMED, sock.name)
            expect_line(prog, re.escape(LOOKUP_FAILED % (sock.name, UNNAMED, pid)))
        finally:
            resource.prlimit(prog.pid, resource.RLIMIT_NOFILE, (soft, hard))
        prog.refused_at[sock.name] = time.monotonic()
        with prog.world.forking_inside():
            conn, _ = connect_as(UNNAMED, path)
        with conn:
            try:
                sock.client(prog, conn, deadline_after())
            except NotServed as e:
                pytest.fail("uid %d was not served on %s with descriptors back: %s" % (UNNAMED, sock.name, e))
        assert prog.alive(), "%s ended with %s" % (sock.program, prog.proc.returncode)
    except BaseException:
        programs.discard(sock.program)
        raise
