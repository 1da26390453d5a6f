#!/usr/bin/python3
"""getDisplayInformation of the manager, warm (a manager that has answered
it before) and cold (the first call of a freshly started manager), each
beside sayHello, the bare round trip to the same manager."""

import sys

import benchlib as B
from device_roads import run_displayinfo


def main():
    B.require_build()
    s = run_displayinfo()
    B.latency("displayinfo", "getDisplayInformation, warm", s["displayinfo.warm"],
              "sayHello", s["displayinfo.sayHello"], ("max_ratio", 2.0))
    B.latency("displayinfo", "getDisplayInformation, cold (first call)", s["displayinfo.cold"],
              "sayHello", s["displayinfo.cold.sayHello"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
