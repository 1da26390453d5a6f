#!/usr/bin/python3
"""The camera: connect to the manager's vexa_camera, send a device path and
get the reply with the open device attached (a V4L2 stand-in answers the
capability check), beside a raw server doing the same on a plain socket:
connect, SCM_RIGHTS round trip, open and close of the same file. As a step,
the raw server doing also what the service does for each client besides the
hand-off, added one by one (the client's credentials and their log line, two
time-outs, the capability check, the queued notice of the device handed out
to a thread in a Qt event loop), the stand-in preloaded as in the manager."""

import sys

import benchlib as B
from device_roads import run_camera


def main():
    B.require_build()
    s = run_camera()
    B.latency("camera", "request -> reply with descriptor", s["camera"],
              "raw SCM_RIGHTS round trip + open", s["camera.raw"], ("max_ratio", 2.0))
    for series, what in (("camera.raw_log", "raw + credentials and their log line"),
                         ("camera.raw_log_timeouts", "... + the two time-outs"),
                         ("camera.raw_log_timeouts_check", "... + the capability check"),
                         ("camera.raw_steps", "... + queued notice to a Qt loop (all the service's steps)"),
                         ("camera.raw_process", "... in a process of its own, notice relayed on D-Bus")):
        B.step("camera", what, s[series])
    return 0


if __name__ == "__main__":
    sys.exit(main())
