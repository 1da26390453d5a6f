#!/usr/bin/python3
"""Input into an application: a window-control record (a touch, a key) and a
frame-buffer control mouse record, written as the container's side writes
them, until the whole input_event batch has been read from event0 or event2
of the display bridge, beside two raw AF_UNIX hops carrying the same bytes
(bench_input_world, inside a world with olvex-vexa-appstream)."""

import os
import subprocess
import sys

import benchlib as B
from vexaworld import World

ROAD = "input"
QUICK = 10


def main():
    B.require_build()
    with World() as world:
        sockets = world.container_dir + "/sockets"
        os.makedirs(world.host_path(sockets), exist_ok=True)
        flags = world.host_path(world.home + "/.config/vexa")
        os.makedirs(flags, exist_ok=True)
        open(os.path.join(flags, "appstream_no_fork"), "w").close()
        bridge = world.spawn(["olvex-vexa-appstream"], env={"QT_QPA_PLATFORM": "offscreen"},
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        paths = [world.host_path("%s/%s" % (sockets, name))
                 for name in ("event0", "event2", "vexa_window_control", "vexa_front_control")]
        world.wait_for(lambda: all(os.path.exists(p) for p in paths) or bridge.poll() is not None,
                       timeout=QUICK, what="the display bridge's sockets")
        if bridge.poll() is not None:
            print("input: the display bridge ended with %s" % bridge.returncode, file=sys.stderr)
            return 1
        inside, outside = B.samples_file(world)
        B.run_benchmark([B.program("bench_input_world")], world=world,
                        extra_env={"VEXA_BENCH_SOCKETS": sockets, "VEXA_BENCH_SAMPLES": inside})
        s = B.read_samples(outside)

    target = ("max_ratio", 1.5)
    for series, what in (("window_touch", "window-control touch -> event0 batch"),
                         ("window_key", "window-control key -> event2 batch"),
                         ("front_touch", "front-control mouse -> event0 batch")):
        rate = None
        if series == "window_touch":
            burst = s["input.window_touch.burst"]
            rate = (1.0 / B.percentile(burst, 0.5), "records/s")
        B.latency(ROAD, what, s["input." + series], "two raw AF_UNIX hops",
                  s["input." + series + ".raw"], target, rate=rate)
        B.step(ROAD, "two raw hops + one queued Qt hand-over", s["input." + series + ".queued"])
    B.throughput(ROAD, "window-control touch, records back to back",
                 1.0 / B.percentile(s["input.window_touch.burst"], 0.5), "records/s",
                 "two raw hops", 1.0 / B.percentile(s["input.window_touch.burst.raw"], 0.5))
    return 0


if __name__ == "__main__":
    sys.exit(main())
