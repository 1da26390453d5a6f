#!/usr/bin/python3
"""The launch road, end to end: from a desktop client's restartApp call until
the window front end's process has started, in a private world with the
simulated container, the libvexa stand-in and the window stand-in.

Beside it, from the same run, its parts: one D-Bus round trip to the
manager, one load-call-unload of the client library (a command the container
answers, as launch_app is), and one start of the window stand-in itself.
Each is timed the same way, from this process; the figure is the road beside
the sum of its parts' medians.

Run by scripts/bench with PYTHONPATH=bench:testbed:<build>/python and
VEXA_BUILD_DIR set.
"""

import _ctypes
import ctypes
import os
import signal
import subprocess
import sys
import tempfile
import time

import benchlib as B
from container.control import ContainerControl
from desktop.control import DesktopControl
from vexaworld import World

SERVICE = "cn.olvexos.Vexa.Manager"
OBJECT_PATH = "/cn/olvexos/Vexa/Manager"
ROAD = "launch"
ROUNDS = int(os.environ.get("VEXA_BENCH_ROUNDS", "40"))
TIMEOUT = 10.0
# The container writes its events at least 20 ms apart; the rounds are
# spaced wider, so that its pacing is not what is measured.
GAP = 0.03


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


def launch_road(world, bus, packages):
    journal = world.host_path("/tmp/vexa-testbed/window.journal")
    times = []
    for pkg in packages:
        before = size_of(journal)
        start = time.perf_counter()
        bus.call_blocking(SERVICE, OBJECT_PATH, SERVICE, "restartApp", "sbiii",
                          [pkg, False, 1280, 720, 240], timeout=TIMEOUT)
        times.append(wait_growth(journal, before, start + TIMEOUT) - start)
        time.sleep(GAP)
    return times


def dbus_round_trip(bus):
    times = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        bus.call_blocking(SERVICE, OBJECT_PATH, SERVICE, "sayHello", "", [], timeout=TIMEOUT)
        times.append(time.perf_counter() - start)
    return times


def library_call(world):
    """Load, resolve, call and unload, as the backend does for each command;
    the call is one the container answers (focus_win_id), so that it costs
    what launch_app costs without launching anything. Run inside the world,
    where the library reaches the container."""
    done = world.run(["/usr/bin/python3", os.path.abspath(__file__), "--library-call"],
                     env={"PYTHONPATH": os.environ.get("PYTHONPATH", "")},
                     capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError("library calls failed: %s" % done.stderr.strip())
    return [float(t) for t in done.stdout.split()]


def library_call_here(path="/usr/lib/libvexa.so"):
    times = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        library = ctypes.CDLL(path, mode=os.RTLD_LAZY)
        focus = library.focus_win_id
        focus.restype = ctypes.c_bool
        focus.argtypes = [ctypes.c_int]
        ok = focus(1)
        _ctypes.dlclose(library._handle)
        times.append(time.perf_counter() - start)
        if not ok:
            raise RuntimeError("focus_win_id failed: is the container up?")
    return times


def window_spawn(program):
    times = []
    with tempfile.TemporaryDirectory() as folder:
        journal = os.path.join(folder, "window.journal")
        env = dict(os.environ, VEXA_TESTBED_JOURNAL=folder)
        for _ in range(ROUNDS):
            before = size_of(journal)
            start = time.perf_counter()
            pid = os.posix_spawn(program, [program, "-i", "1", "-p", "com.example.bench"], env)
            times.append(wait_growth(journal, before, start + TIMEOUT) - start)
            os.kill(pid, signal.SIGTERM)
            os.waitpid(pid, 0)
    return times


def main():
    B.require_build()
    build = B.BUILD
    packages = ["com.example.bench%d" % i for i in range(ROUNDS)]
    with World(xvfb=True) as world:
        ContainerControl.start(world, installed=[{"package_name": p, "app_name": "Bench %d" % i}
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

        # A first launch and call warm the paths up.
        launch_road(world, bus, ["com.example.bench0"])
        road = launch_road(world, bus, packages[1:])
        trip = dbus_round_trip(bus)
        call = library_call(world)
        spawn = window_spawn(os.path.join(build, "testbed", "bin", "olvex-vexa-window"))

    parts = B.percentile(trip, 0.5) + B.percentile(call, 0.5) + B.percentile(spawn, 0.5)
    B.latency(ROAD, "restartApp -> window process", road, "sum of parts", [parts], ("max_ratio", 1.5))
    B.step(ROAD, "D-Bus round trip", trip)
    B.step(ROAD, "library load-call-unload", call)
    B.step(ROAD, "window process start", spawn)
    return 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--library-call"]:
        print("\n".join("%.9f" % t for t in library_call_here()))
        sys.exit(0)
    sys.exit(main())
