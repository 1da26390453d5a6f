#!/usr/bin/python3
"""The GPS bridge: passGpsData on D-Bus until its 65-byte sentence is read
on vexa_gps, beside a bare D-Bus round trip to the same daemon."""

import sys

import benchlib as B
from device_roads import run_gps


def main():
    B.require_build()
    s = run_gps()
    B.latency("gps", "passGpsData -> sentence on vexa_gps", s["gps"],
              "bare D-Bus round trip", s["gps.raw"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
