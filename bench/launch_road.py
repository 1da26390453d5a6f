#!/usr/bin/python3
"""The launch road, end to end: from a desktop client's restartApp call until
the window front end's process has started, in a private world with the
simulated container, the libvexa stand-in and the window stand-in.

Beside it, from the same run, its parts: one D-Bus round trip to the
manager, one load-call-unload of the client library (a command the container
answers, as launch_app is), and one start of the window stand-in itself.
Each is timed the same way, from this process; the figure is the road beside
the sum of its parts' medians. As steps, the road's second half alone (a
launch result written on vexa_desktop, until the window has started) and
what that leaves of the whole (restartApp until the container has written
its launch result), round by round.

The manager runs one window per display and a bounded number at once, so
each round ends what it opened (untimed, before the next round) as it ends
in a real container: each window's process ends, and the container closes
the window's display and says so. Every round then launches beside no other
window, and on a display of its own.

Run by scripts/bench with PYTHONPATH=bench:testbed:<build>/python and
VEXA_BUILD_DIR set.
"""

import _ctypes
import ctypes
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import benchlib as B
import VexaCore_pb2 as pb
from container.control import ContainerControl
from desktop.control import DesktopControl
from vexaworld import World

SERVICE = "cn.olvexos.Vexa.Manager"
OBJECT_PATH = "/cn/olvexos/Vexa/Manager"
ROAD = "launch"
ROUNDS = int(os.environ.get("VEXA_BENCH_ROUNDS", "60"))
TIMEOUT = 10.0
# The container writes its events at least 20 ms apart; the rounds are
# spaced wider, so that its pacing is not what is measured.
GAP = 0.025


def wait_growth(path, size, deadline):
    """Spins until the file at path is longer than size: the moment a
    journal line lands."""
    while True:
        try:
            if os.stat(path).st_size > size:
                return time.perf_counter()
        except FileNotFoundError:
            pass
        if time.perf_counter() > deadline:
            raise RuntimeError("nothing written to %s in time" % path)


def size_of(path):
    try:
        return os.stat(path).st_size
    except FileNotFoundError:
        return 0


def started_since(journal, offset):
    """The pids in the world of the windows whose start was journalled past
    offset."""
    with open(journal, "rb") as f:
        f.seek(offset)
        data = f.read()
    # A line still being written is not read half.
    return [int(line.split(b" ", 2)[1]) for line in data.split(b"\n")[:-1]
            if line.startswith(b"window ")]


def end_windows(world, inner_pids, deadline):
    """Ends those windows and waits until each has ended, which is what the
    manager sees of a window's end (its process descriptor turns readable)."""
    for inner in inner_pids:
        pid = world.host_pid(inner)
        if pid is None:
            continue
        try:
            process = os.pidfd_open(pid)
        except ProcessLookupError:
            continue
        try:
            signal.pidfd_send_signal(process, signal.SIGTERM)
            if not select.select([process], [], [], max(0.0, deadline - time.perf_counter()))[0]:
                raise RuntimeError("the window %d did not end in time" % pid)
        finally:
            os.close(process)


def close_displays(container, inside, events, launched, announced, deadline):
    """The container closes the displays of the ended windows and writes a
    close result for each. The launched package's display is closed through
    the library's close command (the one the backend sends), and the
    container writes its close result; that one is waited for until it is
    written, so that it is not still queued ahead of the next round's launch
    result. The display announced by this road is closed by a close result
    on the same connection."""
    inside.close_app(launched)
    while not any(e["kind"] == "event" and e["field"] == "close_result"
                  for e in container.android_journal()):
        if time.perf_counter() > deadline:
            raise RuntimeError("the container wrote no close result for %s in time" % launched)
        time.sleep(0.001)
    container.clear_journals()
    events.sendall(pb.EventSequence(close_result=pb.CloseResult(
        package_name=announced, result=True)).SerializeToString())


def launch_once(bus, journal, pkg):
    before = size_of(journal)
    start = time.perf_counter()
    bus.call_blocking(SERVICE, OBJECT_PATH, SERVICE, "restartApp", "sbiii",
                      [pkg, False, 1280, 720, 240], timeout=TIMEOUT)
    return wait_growth(journal, before, start + TIMEOUT) - start


def reaction_once(events, journal, pkg, display):
    """The road's second half alone: a launch result written on vexa_desktop
    (by a connection of our own, as the container writes it) until the
    window front end has started."""
    event = pb.EventSequence(launch_result=pb.LaunchResult(
        app_name="Bench", package_name=pkg, result=True, display_id=display, width=1280, height=720,
        density=240, fullscreen=False, exists=False, app_resumed=False)).SerializeToString()
    before = size_of(journal)
    start = time.perf_counter()
    events.sendall(event)
    return wait_growth(journal, before, start + TIMEOUT) - start


def round_trip_once(bus):
    start = time.perf_counter()
    bus.call_blocking(SERVICE, OBJECT_PATH, SERVICE, "sayHello", "", [], timeout=TIMEOUT)
    return time.perf_counter() - start


class Inside:
    """Times the parts that belong inside the world, where the manager runs:
    the library reaches the container there, and a program starts from the
    world's own /usr/lib and PATH. One helper process answers one timing per
    request, so that the parts can be timed between the road's rounds."""

    def __init__(self, world):
        self.proc = world.spawn(["/usr/bin/python3", os.path.abspath(__file__), "--inside"],
                                env={"PYTHONPATH": os.environ.get("PYTHONPATH", "")},
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

    def time(self, part):
        self.proc.stdin.write(part + "\n")
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the helper inside the world ended with %s" % self.proc.wait())
        return float(line)

    def close_app(self, pkg):
        """The container closes the display of that package."""
        self.time("close " + pkg)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=TIMEOUT)


def serve_inside():
    """The helper's side: "library", "spawn" or "close PACKAGE" in, one time
    in seconds out."""
    spawn = WindowSpawn()
    try:
        for line in sys.stdin:
            part = line.split()
            if part[0] == "library":
                value = library_call()
            elif part[0] == "close":
                value = close_app(part[1])
            else:
                value = spawn.once()
            print("%.9f" % value, flush=True)
    finally:
        spawn.close()
    return 0


def library_call(path="/usr/lib/libvexa.so"):
    """Load, resolve, call and unload, as the backend does for each command;
    the call is one the container answers (focus_win_id), so that it costs
    what launch_app costs without launching anything."""
    start = time.perf_counter()
    library = ctypes.CDLL(path, mode=os.RTLD_LAZY)
    focus = library.focus_win_id
    focus.restype = ctypes.c_bool
    focus.argtypes = [ctypes.c_int]
    ok = focus(1)
    _ctypes.dlclose(library._handle)
    elapsed = time.perf_counter() - start
    if not ok:
        raise RuntimeError("focus_win_id failed: is the container up?")
    return elapsed


def close_app(pkg, path="/usr/lib/libvexa.so"):
    """The container's close of the package's displays, asked for through
    the client library as the backend asks for it."""
    start = time.perf_counter()
    library = ctypes.CDLL(path, mode=os.RTLD_LAZY)
    close = library.close_app
    close.restype = ctypes.c_bool
    close.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    ok = close(pkg.encode(), pkg.encode())
    _ctypes.dlclose(library._handle)
    if not ok:
        raise RuntimeError("close_app %s failed" % pkg)
    return time.perf_counter() - start


class WindowSpawn:
    """One start of the window stand-in, until its journal line lands."""

    def __init__(self):
        self.program = shutil.which("olvex-vexa-window")
        self.folder = tempfile.TemporaryDirectory()
        self.journal = os.path.join(self.folder.name, "window.journal")
        self.env = dict(os.environ, VEXA_TESTBED_JOURNAL=self.folder.name)

    def once(self):
        before = size_of(self.journal)
        start = time.perf_counter()
        pid = os.posix_spawn(self.program, [self.program, "-i", "1", "-p", "com.example.bench"], self.env)
        elapsed = wait_growth(self.journal, before, start + TIMEOUT) - start
        os.kill(pid, signal.SIGTERM)
        os.waitpid(pid, 0)
        return elapsed

    def close(self):
        self.folder.cleanup()


def main():
    B.require_build()
    packages = ["com.example.bench%d" % i for i in range(ROUNDS)]
    with World(xvfb=True) as world:
        container = ContainerControl.start(
            world, installed=[{"package_name": p, "app_name": "Bench %d" % i}
                              for i, p in enumerate(packages)])
        DesktopControl.start(world)
        manager = world.spawn(["olvex-vexa-manager"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        bus = world.session_bus()
        world.wait_for(lambda: manager.poll() is None and bus.name_has_owner(SERVICE)
                       or manager.poll() is not None, timeout=TIMEOUT, what="the manager")
        if manager.poll() is not None:
            print("launch_road: the manager ended with %s" % manager.returncode, file=sys.stderr)
            return 1

        journal = world.host_path("/tmp/vexa-testbed/window.journal")
        inside = Inside(world)
        events = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        events.connect(world.host_path(world.container_dir + "/sockets/vexa_desktop"))
        # A first round warms the paths up. Then each round times the road
        # and each of its parts, one after the other, so that the machine's
        # load of the moment weighs on all of them alike.
        road, trip, call, spawn, reaction = [], [], [], [], []
        for i, pkg in enumerate(packages):
            offset = size_of(journal)
            figures = (launch_once(bus, journal, pkg), round_trip_once(bus),
                       inside.time("library"), inside.time("spawn"))
            # The container writes its events at least 20 ms apart.
            time.sleep(GAP)
            second = reaction_once(events, journal, "com.example.reaction%d" % i, 1000 + i)
            windows = started_since(journal, offset)
            if len(windows) != 2:
                raise RuntimeError("round %d started %d windows, not 2" % (i, len(windows)))
            end_windows(world, windows, time.perf_counter() + TIMEOUT)
            close_displays(container, inside, events, pkg, "com.example.reaction%d" % i,
                           time.perf_counter() + TIMEOUT)
            time.sleep(GAP)
            if i:
                for series, value in zip((road, trip, call, spawn, reaction), figures + (second,)):
                    series.append(value)
        inside.close()
        events.close()

    parts = B.percentile(trip, 0.5) + B.percentile(call, 0.5) + B.percentile(spawn, 0.5)
    B.latency(ROAD, "restartApp -> window process", road, "sum of parts", [parts], ("max_ratio", 1.5))
    B.step(ROAD, "D-Bus round trip", trip)
    B.step(ROAD, "library load-call-unload", call)
    B.step(ROAD, "window process start", spawn)
    B.step(ROAD, "launch result written -> window process", reaction)
    B.step(ROAD, "restartApp -> launch result written", [r - e for r, e in zip(road, reaction)])
    return 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--inside"]:
        sys.exit(serve_inside())
    sys.exit(main())
