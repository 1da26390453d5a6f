#!/usr/bin/python3
"""The launch road, end to end: from a desktop client's restartApp call until
the window front end's process has started, in a private world with the
simulated container, the libvexa stand-in and the window stand-in.

Beside it, from the same run: one D-Bus round trip to the manager, one
load-resolve-unload of the stand-in library, and one start of the window
stand-in itself. Each is timed the same way, from this process, so the
ratios say what the road costs over its own parts.

Prints report.py's lines ("fig/<group>/<what>", "base/<group>/<what>", the
median in microseconds, p90 beside it, and the ratio of each figure to each
baseline). Run by scripts/bench with PYTHONPATH=testbed:<build>/python and
VEXA_BUILD_DIR set.
"""

import _ctypes
import ctypes
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from container.control import ContainerControl
from desktop.control import DesktopControl
from vexaworld import World

SERVICE = "cn.olvexos.Vexa.Manager"
OBJECT_PATH = "/cn/olvexos/Vexa/Manager"
GROUP = "launch_road"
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


def library_load(path):
    times = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        library = ctypes.CDLL(path, mode=os.RTLD_LAZY)
        library.launch_app   # resolved, as the backend resolves its entry point
        _ctypes.dlclose(library._handle)
        times.append(time.perf_counter() - start)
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


def line(kind, name, times, unit=1e6):
    values = sorted(times)
    p50 = statistics.median(values) * unit
    p90 = values[min(len(values) - 1, int(len(values) * 0.9))] * unit
    print("  %-8s %-48s %12.3f us  p90_us=%.4g  rounds=%d" % (kind, name, p50, p90, len(values)))
    return p50


def main():
    build = os.environ.get("VEXA_BUILD_DIR")
    if not build:
        print("launch_road: VEXA_BUILD_DIR is not set", file=sys.stderr)
        return 2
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
        load = library_load(os.path.join(build, "testbed", "lib", "libvexa.so"))
        spawn = window_spawn(os.path.join(build, "testbed", "bin", "olvex-vexa-window"))

    baselines = [("base/%s/dbus_round_trip" % GROUP, trip),
                 ("base/%s/library_load_resolve_unload" % GROUP, load),
                 ("base/%s/window_process_spawn" % GROUP, spawn)]
    medians = {}
    for name, times in baselines:
        medians[name] = line("baseline", name, times)
    figure = "fig/%s/restartApp_to_window_process" % GROUP
    value = line("figure", figure, road)
    for name, _ in baselines:
        print("           ratio to %-39s %10.2fx" % (name, value / medians[name]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
