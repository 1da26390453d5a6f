#!/usr/bin/python3
"""The client library around every command: one command through
BackendWorker (load, resolve, call, unload) beside the same command through
a function pointer resolved once, in a world with the simulated container
(bench_backend_worker_world starts it). A part of the launch road."""

import sys

import benchlib as B
from vexaworld import World

ROAD = "backend"


def main():
    B.require_build()
    with World() as world:
        inside, outside = B.samples_file(world)
        B.run_benchmark([B.program("bench_backend_worker_world")], world=world,
                        extra_env={"VEXA_BENCH_SAMPLES": inside})
        s = B.read_samples(outside)
    B.latency(ROAD, "focusWindow: load, call, unload", s["backend.worker"],
              "call through a cached pointer", s["backend.cached"])
    B.step(ROAD, "load, resolve, unload alone", s["backend.loader"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
