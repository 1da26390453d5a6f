#!/usr/bin/python3
"""The camera: connect to the manager's vexa_camera, send a device path and
get the reply with the open device attached (a V4L2 stand-in answers the
capability check), beside a raw server doing the same on a plain socket:
connect, SCM_RIGHTS round trip, open and close of the same file. As a step,
the raw server doing also what the service does for each client besides the
hand-off (the client's credentials and their log line, two time-outs, the
capability check), the stand-in preloaded as in the manager."""

import sys

import benchlib as B
from device_roads import run_camera


def main():
    B.require_build()
    s = run_camera()
    B.latency("camera", "request -> reply with descriptor", s["camera"],
              "raw SCM_RIGHTS round trip + open", s["camera.raw"], ("max_ratio", 2.0))
    B.step("camera", "raw + the service's own steps per client", s["camera.raw_steps"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
