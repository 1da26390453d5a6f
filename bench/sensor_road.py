#!/usr/bin/python3
"""The sensor bridge: passAcceKey on D-Bus until its 128-byte record is read
on vexa_sensors, beside a bare D-Bus round trip to the same daemon."""

import sys

import benchlib as B
from device_roads import run_sensor


def main():
    B.require_build()
    s = run_sensor()
    B.latency("sensor", "passAcceKey -> record on vexa_sensors", s["sensor"],
              "bare D-Bus round trip", s["sensor.raw"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
